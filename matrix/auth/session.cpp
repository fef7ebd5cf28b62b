/*
 * Gives each subscriber a bounded channel of its own and copies every published change into it.
 * The broadcaster refers to subscribers weakly, so dropping a receiver ends its subscription, and
 * its entry is swept out by a later subscribe(). One mutex orders subscribing, publishing and
 * closing.
 */
#include "matrix/auth/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace matrix::auth {

namespace net = boost::asio;

struct SessionChangeReceiver::State {
  State(net::any_io_executor executor, std::size_t capacity) : channel(std::move(executor), capacity) {}
  net::experimental::concurrent_channel<void(boost::system::error_code, SessionChange)> channel;
  std::atomic<bool> lagged{false};
};

SessionChangeReceiver::~SessionChangeReceiver() = default;

net::awaitable<ReceivedChange> SessionChangeReceiver::next() {
  ReceivedChange received;
  if (!state_) co_return received;
  // Reads and clears the flag in one step, before taking queued changes, so the receiver hears of
  // a gap once and then goes on with what is still buffered.
  if (state_->lagged.exchange(false)) {
    received.status = ReceivedChange::Status::lagged;
    co_return received;
  }
  auto [ec, change] = co_await state_->channel.async_receive(net::as_tuple(net::use_awaitable));
  // Cancellation is thrown to the caller; other errors mean the channel was closed.
  if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return received;  // closed
  received.status = ReceivedChange::Status::change;
  received.change = change;
  co_return received;
}

SessionChanges::~SessionChanges() { close(); }

SessionChangeReceiver SessionChanges::subscribe() {
  auto state = std::make_shared<SessionChangeReceiver::State>(executor_, kCapacity);
  std::lock_guard lock(mutex_);
  if (closed_) {
    state->channel.close();
  } else {
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    subscribers_.push_back(state);
  }
  return SessionChangeReceiver(std::move(state));
}

void SessionChanges::publish(SessionChange change) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const auto& weak : subscribers_) {
    if (auto state = weak.lock()) {
      // try_send does not wait: a full channel loses this change and is marked as lagged.
      if (!state->channel.try_send(boost::system::error_code{}, change)) state->lagged = true;
    }
  }
}

void SessionChanges::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  for (const auto& weak : subscribers_) {
    if (auto state = weak.lock()) state->channel.close();
  }
  subscribers_.clear();
}

}  // namespace matrix::auth
