#include "runtime/wake.hpp"

#include <algorithm>

#include "runtime/waiter.hpp"

namespace runtime {

void WakeNotifier::notify() {
  std::shared_ptr<detail::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty() && !woken) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (!w->done()) woken = std::move(w);
    }
    if (!woken) {
      pending_ = true;
      return;
    }
  }
  woken->complete();
}

boost::asio::awaitable<void> WakeNotifier::wait() {
  co_await detail::Waiter::wait([this](const std::shared_ptr<detail::Waiter>& w) {
    {
      std::lock_guard lock(mutex_);
      if (!std::exchange(pending_, false)) {
        waiters_.push_back(w);
        return;
      }
    }
    // Completed only once the lock is released: the woken task may resume on another thread at
    // once and end the notifier. The copy keeps the waiter alive through complete().
    const std::shared_ptr<detail::Waiter> ready = w;
    ready->complete();
  });
}

bool WakeNotifier::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::size_t WakeNotifier::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->done(); }));
}

}  // namespace runtime
