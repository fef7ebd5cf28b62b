#pragma once
// The building block of the runtime's waiting primitives: a coroutine parked until something it
// waits for happens. The primitive keeps the parked Waiter in its own list (under its own lock) and
// completes it when the awaited thing happens; aborting the waiting task completes it with
// operation_aborted. A Waiter completes exactly once; later completions do nothing, so a wake-up
// racing with an abort is harmless.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>

namespace runtime::detail {

class Waiter {
 public:
  // Resumes the parked coroutine on its own executor; `ec` becomes an exception there. Only the
  // first call has an effect.
  void complete(boost::system::error_code ec = {}) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    auto handler = std::move(handler_);
    boost::asio::post(executor_, [handler = std::move(handler), ec]() mutable { handler->call(ec); });
  }
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

  // Parks the calling coroutine. `park(waiter)` is called once with the new Waiter: under the
  // primitive's lock it either completes the waiter at once (the condition already holds) or
  // stores it to complete later. Throws operation_aborted when the waiting task is aborted.
  template <typename Park>
  static boost::asio::awaitable<void> wait(Park park) {
    namespace asio = boost::asio;
    auto waiter = std::make_shared<Waiter>();
    // The initiation captures plain pointers into this frame only (g++ 12 can destroy non-trivial
    // temporaries of a co_await expression twice).
    std::shared_ptr<Waiter>* ref = &waiter;
    Park* p = &park;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [ref, p](auto handler) {
          const std::shared_ptr<Waiter>& w = *ref;
          w->executor_ = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          w->handler_ = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
          // The slot is connected before the waiter becomes visible to anyone who might complete
          // it, so nothing touches this coroutine's state after it may have resumed elsewhere.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto self = weak.lock()) self->complete(asio::error::operation_aborted);
            });
          }
          (*p)(w);
        },
        asio::use_awaitable);
  }

 private:
  struct Handler {
    virtual ~Handler() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct HandlerImpl final : Handler {
    explicit HandlerImpl(H&& h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };

  std::atomic<bool> done_{false};
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace runtime::detail
