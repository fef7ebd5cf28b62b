#pragma once
// A bounded broadcast stream: every subscriber receives every item sent after it subscribed, in
// order, each from its own queue of at most `capacity` items. A subscriber that falls behind is
// not waited for: its queue is dropped and it receives "lagged" once. When the stream was given
// a reset function (the current state as one item), a lagged subscriber then receives exactly one
// reset made at that moment, followed by the items sent after it; without one, it resynchronises
// from the source itself and goes on with the items sent after the lag. When the sender closes
// (or is destroyed), subscribers receive the items still queued, then "closed".
//
// T is copied once per subscriber: send cheap values or std::shared_ptr<const X>.
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

enum class StreamStatus {
  item,    // `value` holds the next item
  lagged,  // items were dropped because this subscriber fell behind
  reset,   // `value` holds the current state (only after lagged, on a stream with a reset function)
  closed,  // the sender is gone; nothing more will come
};

template <typename T>
struct Received {
  StreamStatus status = StreamStatus::closed;
  std::optional<T> value;  // set for item and reset
};

template <typename T>
class Broadcast;

namespace detail {

template <typename T>
struct SubscriberState;

// Shared by the sender and every subscriber; `mutex` guards it and every subscriber's state.
template <typename T>
struct BroadcastCore {
  std::mutex mutex;
  std::size_t capacity = 1;
  std::function<T()> reset;
  bool closed = false;
  std::vector<std::weak_ptr<SubscriberState<T>>> subscribers;
};

template <typename T>
struct SubscriberState {
  enum class Lag { none, lagged, reset_due };
  std::shared_ptr<BroadcastCore<T>> core;
  std::deque<T> queue;
  Lag lag = Lag::none;
  std::vector<std::shared_ptr<Waiter>> waiters;

  bool ready() const { return !queue.empty() || lag != Lag::none || core->closed; }
};

}  // namespace detail

// One subscription. Dropping it unsubscribes. One next() at a time per subscriber.
template <typename T>
class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(Subscriber&&) noexcept = default;
  Subscriber& operator=(Subscriber&&) noexcept = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits for the next item, lag, reset or close. An empty subscriber is closed. Cancellable:
  // aborting the waiting task throws operation_aborted and loses nothing.
  boost::asio::awaitable<Received<T>> next() {
    const std::shared_ptr<detail::SubscriberState<T>> state = state_;
    if (!state) co_return Received<T>{};
    for (;;) {
      if (auto received = take(*state)) co_return std::move(*received);
      detail::SubscriberState<T>* s = state.get();
      co_await detail::Waiter::wait([s](const std::shared_ptr<detail::Waiter>& w) {
        {
          std::lock_guard lock(s->core->mutex);
          if (!s->ready()) {
            std::erase_if(s->waiters, [](const auto& x) { return x->done(); });
            s->waiters.push_back(w);
            return;
          }
        }
        // Completed only once the lock is released: the reader may resume on another thread at
        // once and drop the subscriber, and the stream's mutex with it. The copy keeps the
        // waiter alive through complete().
        const std::shared_ptr<detail::Waiter> ready = w;
        ready->complete();
      });
    }
  }

  // What next() would give now, without waiting: none when nothing is ready yet. Lets a reader
  // take every batch that piled up while it was busy in one go.
  std::optional<Received<T>> try_next() {
    if (!state_) return Received<T>{};
    return take(*state_);
  }

 private:
  friend class Broadcast<T>;
  using Lag = typename detail::SubscriberState<T>::Lag;
  explicit Subscriber(std::shared_ptr<detail::SubscriberState<T>> state) : state_(std::move(state)) {}

  static std::optional<Received<T>> take(detail::SubscriberState<T>& s) {
    std::lock_guard lock(s.core->mutex);
    if (s.lag == Lag::lagged) {
      s.lag = s.core->reset && !s.core->closed ? Lag::reset_due : Lag::none;
      return Received<T>{StreamStatus::lagged, std::nullopt};
    }
    if (s.lag == Lag::reset_due) {
      if (!s.core->closed) {
        Received<T> r{StreamStatus::reset, s.core->reset()};
        s.lag = Lag::none;
        return r;
      }
      s.lag = Lag::none;
    }
    if (!s.queue.empty()) {
      Received<T> r{StreamStatus::item, std::move(s.queue.front())};
      s.queue.pop_front();
      return r;
    }
    if (s.core->closed) return Received<T>{};
    return std::nullopt;
  }

  std::shared_ptr<detail::SubscriberState<T>> state_;
};

// The sending side. Closing or destroying it ends every subscription.
template <typename T>
class Broadcast {
 public:
  // `reset` makes the current state as one item for a lagged subscriber. It runs under the
  // stream's lock, so it must not call back into this Broadcast; change the state it reads
  // inside send_with() so a reset never misses or repeats an item.
  explicit Broadcast(std::size_t capacity, std::function<T()> reset = {})
      : core_(std::make_shared<detail::BroadcastCore<T>>()) {
    core_->capacity = std::max<std::size_t>(capacity, 1);
    core_->reset = std::move(reset);
  }
  ~Broadcast() { close(); }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // A subscriber of the items sent from now on; on a closed stream it receives "closed".
  Subscriber<T> subscribe() {
    auto state = std::make_shared<detail::SubscriberState<T>>();
    state->core = core_;
    std::lock_guard lock(core_->mutex);
    if (!core_->closed) {
      std::erase_if(core_->subscribers, [](const auto& weak) { return weak.expired(); });
      core_->subscribers.push_back(state);
    }
    return Subscriber<T>(std::move(state));
  }

  // Sends one item to every subscriber. Never waits.
  void send(T item) {
    send_with([&item]() -> std::optional<T> { return std::move(item); });
  }

  // Calls `make()` under the stream's lock and sends what it returns (nothing for nullopt). Use
  // it to change the state a reset reads together with the item that describes the change.
  template <typename F>
  void send_with(F make) {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
      std::optional<T> item = make();
      if (!item) return;
      for (const auto& weak : core_->subscribers) {
        auto s = weak.lock();
        if (!s) continue;
        if (s->lag != Lag::none && core_->reset) continue;  // the coming reset covers it
        if (s->queue.size() >= core_->capacity) {
          s->queue.clear();
          s->lag = Lag::lagged;
          if (core_->reset) {
            take_waiters(*s, wake);
            continue;
          }
        }
        s->queue.push_back(*item);
        take_waiters(*s, wake);
      }
    }
    for (auto& w : wake) w->complete();
  }

  // Ends the stream: subscribers receive what is queued, then "closed". Idempotent.
  void close() {
    if (!core_) return;
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    std::function<T()> reset;  // released outside the lock: its captures may be anything
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return;
      core_->closed = true;
      reset = std::move(core_->reset);
      core_->reset = nullptr;
      for (const auto& weak : core_->subscribers)
        if (auto s = weak.lock()) take_waiters(*s, wake);
      core_->subscribers.clear();
    }
    for (auto& w : wake) w->complete();
  }

 private:
  using Lag = typename detail::SubscriberState<T>::Lag;
  static void take_waiters(detail::SubscriberState<T>& s, std::vector<std::shared_ptr<detail::Waiter>>& out) {
    for (auto& w : s.waiters) out.push_back(std::move(w));
    s.waiters.clear();
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

}  // namespace runtime
