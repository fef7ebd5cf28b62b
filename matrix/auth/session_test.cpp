/*
 * Pins down what subscribers of SessionChanges can rely on: each gets every change in order, one
 * that falls behind is told so once and continues, and closing ends both waiting and later
 * receivers.
 */
#include "matrix/auth/session.hpp"

#include "matrix/core/testing/mock_http_server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace matrix::auth;
namespace net = boost::asio;
using runtime::StreamStatus;

TEST(SessionChanges, EverySubscriberReceivesChangesInOrder) {
  net::io_context io;
  SessionChanges changes(session_changes_capacity);
  auto a = changes.subscribe();
  auto b = changes.subscribe();
  changes.send(SessionChange::tokens_refreshed);
  changes.send(SessionChange::unknown_token);
  // Receiver a is drained completely before b is read, so b must have kept its own copies.
  for (auto* receiver : {&a, &b}) {
    auto first = matrix::testing::run(io, receiver->next());
    auto second = matrix::testing::run(io, receiver->next());
    EXPECT_EQ(first.status, StreamStatus::item);
    EXPECT_EQ(first.value, SessionChange::tokens_refreshed);
    EXPECT_EQ(second.status, StreamStatus::item);
    EXPECT_EQ(second.value, SessionChange::unknown_token);
  }
}

TEST(SessionChanges, AReceiverThatFallsBehindIsToldAndGoesOn) {
  net::io_context io;
  SessionChanges changes(session_changes_capacity);
  auto receiver = changes.subscribe();
  // 19 changes go into a capacity of 16. The reads below expect one lagged, three items and then
  // the change sent afterwards, so the overflow costs the 16 oldest changes and keeps the last
  // three.
  for (std::size_t i = 0; i < session_changes_capacity + 3; ++i) changes.send(SessionChange::tokens_refreshed);
  EXPECT_EQ(matrix::testing::run(io, receiver.next()).status, StreamStatus::lagged);
  // The changes after the lag follow; the receiver re-reads the session for the ones it missed.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(matrix::testing::run(io, receiver.next()).status, StreamStatus::item);
  }
  changes.send(SessionChange::unknown_token);
  auto last = matrix::testing::run(io, receiver.next());
  EXPECT_EQ(last.status, StreamStatus::item);
  EXPECT_EQ(last.value, SessionChange::unknown_token);
}

TEST(SessionChanges, ClosingEndsWaitingAndLaterSubscriptions) {
  net::io_context io;
  auto changes = std::make_unique<SessionChanges>(session_changes_capacity);
  auto receiver = changes->subscribe();
  std::optional<runtime::Received<SessionChange>> got;
  net::co_spawn(io, receiver.next(), [&](std::exception_ptr, runtime::Received<SessionChange> r) { got = r; });
  // poll() runs only what is ready, which takes the coroutine to its wait; run() would block here,
  // since nothing has been sent.
  io.poll();
  EXPECT_FALSE(got.has_value());  // waiting
  changes->close();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, StreamStatus::closed);
  // Subscribing after close() still gives a usable receiver, which reports closed instead of
  // waiting forever.
  auto late = changes->subscribe();
  EXPECT_EQ(matrix::testing::run(io, late.next()).status, StreamStatus::closed);
}

}  // namespace
