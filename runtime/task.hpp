#pragma once
// A handle on a spawned task. Aborting cancels the task at its next suspension point (the awaited
// operation completes with operation_aborted, or the next co_await throws it); dropping the handle
// leaves the task running.
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace runtime {

namespace detail {
struct TaskState {
  explicit TaskState(boost::asio::strand<boost::asio::io_context::executor_type> s) : strand(std::move(s)) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  // Emitted only on the task's strand, where the coroutine itself runs.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  // Tasks waiting in join(); guarded by `mutex`, completed when the task ends.
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> joiners;

  // Marks the task ended and wakes every joiner.
  void finish();
};
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() = default;  // detaches

  // Requests cancellation; returns at once. Idempotent; harmless on a finished or empty handle.
  void abort();
  // Lets the task run on without this handle.
  void detach() noexcept { state_.reset(); }
  // True once the task has ended (normally, by an exception or by abort). An empty handle is finished.
  bool finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }
  bool valid() const noexcept { return static_cast<bool>(state_); }
  // Waits until the task has ended (normally, by an exception or by abort); returns at once for
  // an empty or finished handle. Does not rethrow the task's failure. Cancellable: aborting the
  // joining task throws operation_aborted and leaves the joined task alone.
  boost::asio::awaitable<void> join() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace runtime
