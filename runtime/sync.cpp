#include "runtime/sync.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace runtime::detail {

namespace asio = boost::asio;

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void LockHold::unlock() noexcept {
  if (auto core = std::move(core_)) core->release(exclusive_);
}

bool LockCore::can_take_now(bool exclusive) const {
  if (!queue_.empty() || writer_) return false;
  return !exclusive || readers_ == 0;
}

asio::awaitable<LockHold> LockCore::acquire(bool exclusive) {
  {
    std::lock_guard lock(mutex_);
    if (can_take_now(exclusive)) {
      if (exclusive)
        writer_ = true;
      else
        ++readers_;
      co_return LockHold(shared_from_this(), exclusive);
    }
  }
  // Everything the initiation needs lives in this frame; the initiation itself captures plain
  // pointers only (g++ 12 can destroy non-trivial temporaries of a co_await expression twice).
  std::shared_ptr<LockCore> self = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  waiter->exclusive = exclusive;
  LockCore* core = self.get();
  std::shared_ptr<Waiter>* waiter_ref = &waiter;
  LockHold hold = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(boost::system::error_code, LockHold)>(
      [core, waiter_ref](auto handler) {
        const std::shared_ptr<Waiter>& w = *waiter_ref;
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->executor = asio::get_associated_executor(handler);
        w->handler = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
        std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>> granted;
        bool served = false;
        {
          std::lock_guard lock(core->mutex_);
          core->queue_.push_back(w);
          // The lock may have been released between the fast-path check and here.
          core->pump(granted);
          served = std::any_of(granted.begin(), granted.end(), [&](const auto& g) { return g.first == w; });
        }
        // The slot handler holds the waiter by shared reference and the lock weakly, so a late or
        // stale emission after the waiter was served is harmless.
        if (slot.is_connected() && !served) {
          slot.assign([weak = core->weak_from_this(), w](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = weak.lock()) c->cancel(w);
          });
        }
        complete(granted);
      },
      asio::use_awaitable);
  co_return hold;
}

void LockCore::pump(std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>>& granted) {
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (front->exclusive) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
      granted.emplace_back(front, LockHold(shared_from_this(), true));
      queue_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    granted.emplace_back(front, LockHold(shared_from_this(), false));
    queue_.pop_front();
  }
}

void LockCore::complete(std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>>& granted) {
  for (auto& [waiter, hold] : granted) {
    auto handler = std::move(waiter->handler);
    auto ex = waiter->executor;
    // If the posted function is destroyed without running (its executor shut down), the hold it
    // carries is released with it.
    asio::post(ex, [handler = std::move(handler), hold = std::move(hold)]() mutable {
      handler->complete(boost::system::error_code{}, std::move(hold));
    });
  }
  granted.clear();
}

void LockCore::release(bool exclusive) noexcept {
  std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    pump(granted);
  }
  complete(granted);
}

void LockCore::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>> granted;
  std::unique_ptr<Handler> handler;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), waiter);
    if (it == queue_.end()) return;  // already served
    handler = std::move(waiter->handler);
    ex = waiter->executor;
    queue_.erase(it);
    // A cancelled writer may have been the only thing holding back the readers behind it.
    pump(granted);
  }
  asio::post(ex, [handler = std::move(handler)]() mutable {
    handler->complete(asio::error::operation_aborted, LockHold{});
  });
  complete(granted);
}

std::size_t LockCore::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}
bool LockCore::writer() const {
  std::lock_guard lock(mutex_);
  return writer_;
}
std::size_t LockCore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace runtime::detail
