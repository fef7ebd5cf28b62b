#include "runtime/executor.hpp"

#include "runtime/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace runtime {
namespace {

namespace asio = boost::asio;

thread_local bool t_is_worker = false;

// The pools are created once and deliberately never destroyed: their threads may still be running
// tasks when the process exits, and joining them from a static destructor could hang.
struct WorkerPool {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;

  WorkerPool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        t_is_worker = true;
        for (;;) {
          try {
            context.run();
            return;
          } catch (const std::exception& e) {
            // A completion handler threw outside any task; keep the pool alive.
            VLOG_ERROR("runtime", "worker handler failed: {}", e.what());
          }
        }
      });
      threads.back().detach();
    }
  }
};

WorkerPool& worker_pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

struct MainFallback {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  MainFallback() {
    std::thread([this] {
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          VLOG_ERROR("runtime", "main-thread function failed: {}", e.what());
        }
      }
    }).detach();
  }
};

std::mutex g_poster_mutex;
MainPoster g_poster;

}  // namespace

asio::any_io_executor worker() { return worker_pool().context.get_executor(); }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

bool on_worker_thread() noexcept { return t_is_worker; }

void TaskHandle::abort() {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  if (state_->abort_requested.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

void detail::TaskState::finish() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex);
    finished.store(true, std::memory_order_release);
    waiting.swap(joiners);
  }
  for (auto& w : waiting) w->complete();
}

awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  const std::shared_ptr<detail::TaskState> state = state_;  // the handle may be detached meanwhile
  detail::TaskState* s = state.get();
  co_await detail::Waiter::wait([s](const std::shared_ptr<detail::Waiter>& w) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->finished.load(std::memory_order_acquire)) {
        std::erase_if(s->joiners, [](const auto& j) { return j->done(); });  // joins that were aborted
        s->joiners.push_back(w);
        return;
      }
    }
    // Completed only once the lock is released: the joiner may resume on another thread at once
    // and drop the last handle, and the state and its mutex with it. The copy keeps the waiter
    // alive through complete() when the joiner's frame (which holds `w`) ends first.
    const std::shared_ptr<detail::Waiter> ready = w;
    ready->complete();
  });
}

TaskHandle spawn(awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(worker_pool().context));
  // The completion handler keeps the state (and so the signal that the running coroutine's slot
  // points into) alive until the task has ended.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   state->finish();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     if (e.code() == asio::error::operation_aborted && state->abort_requested.load()) return;
                     VLOG_WARN("runtime", "task failed: {}", e.what());
                   } catch (const std::exception& e) {
                     VLOG_WARN("runtime", "task failed: {}", e.what());
                   } catch (...) {
                     VLOG_WARN("runtime", "task failed with a non-standard exception");
                   }
                 }));
  return TaskHandle(std::move(state));
}

void block_on_check_thread() {
  if (t_is_worker) throw std::logic_error("runtime::block_on called on a worker thread");
}

void set_main_poster(MainPoster poster) {
  std::lock_guard lock(g_poster_mutex);
  g_poster = std::move(poster);
}

void post_to_main(std::function<void()> fn) {
  MainPoster poster;
  {
    std::lock_guard lock(g_poster_mutex);
    poster = g_poster;
  }
  if (poster) {
    poster(std::move(fn));
    return;
  }
  static MainFallback* fallback = new MainFallback;
  asio::post(fallback->context, std::move(fn));
}

}  // namespace runtime
