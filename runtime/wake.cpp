#include "runtime/wake.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace runtime::detail {

namespace asio = boost::asio;

class WakeCore : public std::enable_shared_from_this<WakeCore> {
 public:
  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct HandlerImpl final : Handler {
    explicit HandlerImpl(H&& h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  struct Waiter {
    asio::any_io_executor executor;  // where the waiter resumes
    std::unique_ptr<Handler> handler;
  };

  void notify() noexcept {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        pending_ = true;
        return;
      }
      woken = std::move(queue_.front());
      queue_.pop_front();
    }
    resume(woken, {});
  }

  // Takes a kept wake, or queues the waiter; true when the waiter was queued.
  bool take_or_queue(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      return false;
    }
    queue_.push_back(w);
    return true;
  }

  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find(queue_.begin(), queue_.end(), w);
      if (it == queue_.end()) return;  // already woken
      queue_.erase(it);
    }
    resume(w, asio::error::operation_aborted);
  }

  // Wakes every waiter with operation_aborted (the notifier is gone).
  void close() {
    std::deque<std::shared_ptr<Waiter>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(queue_);
    }
    for (auto& w : all) resume(w, asio::error::operation_aborted);
  }

  bool pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  static void resume(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    asio::post(w->executor, [handler = std::move(w->handler), ec]() mutable { handler->complete(ec); });
  }

  mutable std::mutex mutex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace runtime::detail

namespace runtime {

namespace asio = boost::asio;
using detail::WakeCore;

WakeNotifier::WakeNotifier() : core_(std::make_shared<WakeCore>()) {}
WakeNotifier::~WakeNotifier() { core_->close(); }

void WakeNotifier::notify() noexcept { core_->notify(); }

asio::awaitable<void> WakeNotifier::wait() {
  if (core_->take()) co_return;
  // The initiation captures plain pointers only (g++ 12 can destroy non-trivial temporaries of a
  // co_await expression twice); what they point to lives in this frame.
  std::shared_ptr<WakeCore> core = core_;
  auto waiter = std::make_shared<WakeCore::Waiter>();
  WakeCore* raw = core.get();
  std::shared_ptr<WakeCore::Waiter>* waiter_ref = &waiter;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [raw, waiter_ref](auto handler) {
        const std::shared_ptr<WakeCore::Waiter>& w = *waiter_ref;
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->executor = asio::get_associated_executor(handler);
        w->handler = std::make_unique<WakeCore::HandlerImpl<decltype(handler)>>(std::move(handler));
        if (!raw->take_or_queue(w)) {
          // A wake came in between the first check and here.
          asio::post(w->executor, [handler = std::move(w->handler)]() mutable { handler->complete({}); });
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak = raw->weak_from_this(), w](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = weak.lock()) c->cancel(w);
          });
        }
      },
      asio::use_awaitable);
}

bool WakeNotifier::pending() const { return core_->pending(); }
std::size_t WakeNotifier::waiting() const { return core_->waiting(); }

}  // namespace runtime
