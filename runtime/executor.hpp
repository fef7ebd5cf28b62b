#pragma once
// The process-wide asynchronous runtime: a worker pool that runs coroutines, a separate pool for
// blocking work (SQLite, files, libsecret), and the hand-off of work to the main (GUI) thread.
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

template <typename T = void>
using awaitable = boost::asio::awaitable<T>;

// The worker pool's executor; the pool starts on first use and lives until the process ends.
boost::asio::any_io_executor worker();

// The pool that runs blocking calls.
boost::asio::thread_pool& blocking_pool();

// True on a thread of the worker pool.
bool on_worker_thread() noexcept;

// Starts a task on the worker pool (on a strand of its own) and returns its handle. An exception
// that escapes the task is logged; operation_aborted after abort() is not.
TaskHandle spawn(awaitable<void> task);

// Starts `make()` as a task, keeping the callable alive as long as the task runs. Prefer this for
// lambdas with captures: a lambda coroutine called in place dies at the end of the statement while
// its coroutine still refers to its captures.
template <typename F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
TaskHandle spawn(F make) {
  return spawn([](F f) -> awaitable<void> { co_await f(); }(std::move(make)));
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with f's result, or
// rethrows what f threw. The call itself cannot be interrupted; an abort takes effect at the next
// suspension point after it.
template <typename F>
auto blocking(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  // The initiations capture only a pointer to `f`, which lives in this (suspended) frame: g++ 12
  // may destroy non-trivial temporaries of a co_await expression twice.
  F* fn = &f;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [fn](auto handler) {
          asio::post(blocking_pool(), [fn, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              (*fn)();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            [fn](auto handler) {
              asio::post(blocking_pool(), [fn, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  value.emplace((*fn)());
                } catch (...) {
                  error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                  std::move(handler)(error, std::move(value));
                });
              });
            },
            asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs `task` on the worker pool and waits for it on the calling thread: returns its value or
// rethrows its exception. For tests and start-up only; throws std::logic_error when called on a
// worker thread (it would wait on itself).
void block_on_check_thread();

template <typename T>
T block_on(awaitable<T> task) {
  block_on_check_thread();
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(worker(), std::move(task), [&promise](std::exception_ptr error) {
      if (error)
        promise.set_exception(error);
      else
        promise.set_value();
    });
  } else {
    boost::asio::co_spawn(worker(), std::move(task), [&promise](std::exception_ptr error, T value) {
      if (error)
        promise.set_exception(error);
      else
        promise.set_value(std::move(value));
    });
  }
  return future.get();
}

// Runs `fn` on the main thread, in posting order. The GUI shell installs a poster that hands the
// function to its event loop; without one, functions run in order on a dedicated fallback thread.
using MainPoster = std::function<void(std::function<void()>)>;
void post_to_main(std::function<void()> fn);
// Installs (or, with an empty poster, removes) the main-thread poster.
void set_main_poster(MainPoster poster);

}  // namespace runtime
