#include "matrix/auth/session.hpp"

#include "matrix/core/testing/mock_http_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace matrix::auth;
namespace net = boost::asio;
using Status = ReceivedChange::Status;

TEST(SessionChanges, EverySubscriberReceivesChangesInOrder) {
  net::io_context io;
  SessionChanges changes(io.get_executor());
  auto a = changes.subscribe();
  auto b = changes.subscribe();
  changes.publish(SessionChange::tokens_refreshed);
  changes.publish(SessionChange::unknown_token);
  for (auto* receiver : {&a, &b}) {
    auto first = matrix::testing::run(io, receiver->next());
    auto second = matrix::testing::run(io, receiver->next());
    EXPECT_EQ(first.status, Status::change);
    EXPECT_EQ(first.change, SessionChange::tokens_refreshed);
    EXPECT_EQ(second.status, Status::change);
    EXPECT_EQ(second.change, SessionChange::unknown_token);
  }
}

TEST(SessionChanges, AReceiverThatFallsBehindIsToldAndGoesOn) {
  net::io_context io;
  SessionChanges changes(io.get_executor());
  auto receiver = changes.subscribe();
  for (std::size_t i = 0; i < SessionChanges::kCapacity + 3; ++i) changes.publish(SessionChange::tokens_refreshed);
  EXPECT_EQ(matrix::testing::run(io, receiver.next()).status, Status::lagged);
  for (std::size_t i = 0; i < SessionChanges::kCapacity; ++i) {
    EXPECT_EQ(matrix::testing::run(io, receiver.next()).status, Status::change);
  }
  changes.publish(SessionChange::unknown_token);
  auto last = matrix::testing::run(io, receiver.next());
  EXPECT_EQ(last.status, Status::change);
  EXPECT_EQ(last.change, SessionChange::unknown_token);
}

TEST(SessionChanges, ClosingEndsWaitingAndLaterSubscriptions) {
  net::io_context io;
  auto changes = std::make_unique<SessionChanges>(io.get_executor());
  auto receiver = changes->subscribe();
  std::optional<ReceivedChange> got;
  net::co_spawn(io, receiver.next(), [&](std::exception_ptr, ReceivedChange r) { got = r; });
  io.poll();
  EXPECT_FALSE(got.has_value());  // waiting
  changes->close();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, Status::closed);
  auto late = changes->subscribe();
  EXPECT_EQ(matrix::testing::run(io, late.next()).status, Status::closed);
}

}  // namespace
