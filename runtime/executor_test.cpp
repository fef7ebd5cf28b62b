/*
 * Tests the runtime from outside: aborting and detaching tasks, block_on, the blocking pool and
 * the hand-off to the main thread. The test thread starts coroutines on the workers and learns of
 * their progress through promises, so it acts at a known point instead of guessing with sleeps.
 * Coroutines refer to the test's locals, and each test waits for an outcome before those go away.
 */
#include "runtime/executor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The timer lives in this coroutine's frame for the whole wait and uses the awaiting task's
// executor. Aborting the task cancels the wait, which then throws operation_aborted through the
// caller.
runtime::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Needed because a task sets its promise inside its body, while finished() turns true only once
// the completion handler has run.
void wait_finished(const runtime::TaskHandle& h) {
  while (!h.finished()) std::this_thread::sleep_for(1ms);
}

TEST(TaskHandle, AbortCancelsATimerWait) {
  std::promise<std::string> outcome;
  std::promise<void> waiting;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    try {
      waiting.set_value();
      co_await sleep_for(1h);
      outcome.set_value("timer fired");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  waiting.get_future().get();
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  wait_finished(task);
  task.abort();  // harmless once finished
}

// The abort is requested while the blocking call is still held. The call completes and its 7 is
// kept; the cancellation then shows at the next co_await.
TEST(TaskHandle, AbortDuringBlockingCallStopsAtNextSuspension) {
  std::latch release(1);
  std::promise<void> in_blocking;
  std::promise<std::string> outcome;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    int v = co_await runtime::blocking([&] {
      in_blocking.set_value();
      release.wait();
      return 7;
    });
    try {
      // Even a wait of zero length is a suspension point, so an abort that is already pending
      // throws here.
      co_await sleep_for(0ms);
      outcome.set_value("continued with " + std::to_string(v));
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted after " + std::to_string(v) : e.what());
    }
  });
  in_blocking.get_future().get();
  // Must come before the release: the cancellation is then queued on the task's strand ahead of
  // the resumption with 7.
  task.abort();
  release.count_down();
  EXPECT_EQ(outcome.get_future().get(), "aborted after 7");
}

TEST(TaskHandle, DetachedAndDroppedTasksKeepRunning) {
  std::promise<int> a, b;
  {
    auto h = runtime::spawn([&]() -> runtime::awaitable<void> {
      co_await sleep_for(20ms);
      a.set_value(1);
    });
    h.detach();
    EXPECT_TRUE(h.finished());  // an empty handle
  }
  {
    auto h = runtime::spawn([&]() -> runtime::awaitable<void> {
      co_await sleep_for(20ms);
      b.set_value(2);
    });
  }  // destructor detaches, does not abort
  // An aborted task would never set its promise, so these waits return only if both bodies ran to
  // their end.
  EXPECT_EQ(a.get_future().get(), 1);
  EXPECT_EQ(b.get_future().get(), 2);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  EXPECT_EQ(runtime::block_on([]() -> runtime::awaitable<int> { co_return 42; }()), 42);
  EXPECT_EQ(runtime::block_on([]() -> runtime::awaitable<std::string> {
              co_await sleep_for(1ms);
              co_return "text";
            }()),
            "text");
  bool ran = false;
  // Calling a capturing lambda in place works here because block_on waits within the same
  // expression, which keeps the closure alive. With spawn it would be destroyed too early.
  runtime::block_on([&]() -> runtime::awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);

  try {
    runtime::block_on([]() -> runtime::awaitable<int> {
      // Suspends first, so the exception has to travel from a resumed coroutine through block_on's
      // promise to this thread.
      co_await sleep_for(1ms);
      throw std::invalid_argument("bad value");
      co_return 0;
    }());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad value");
  }
}

TEST(Runtime, BlockOnRefusesWorkerThreads) {
  auto outcome = runtime::block_on([]() -> runtime::awaitable<std::string> {
    try {
      // Runs on a worker thread, so the thread check throws before the inner task is started.
      runtime::block_on([]() -> runtime::awaitable<void> { co_return; }());
      co_return "waited";
    } catch (const std::logic_error&) {
      co_return "refused";
    }
  }());
  EXPECT_EQ(outcome, "refused");
}

TEST(Runtime, BlockingRunsOffTheWorkersAndResumesOnThem) {
  struct Seen {
    bool inside_on_worker;
    bool after_on_worker;
    std::thread::id inside;
  };
  auto seen = runtime::block_on([]() -> runtime::awaitable<Seen> {
    Seen s{};
    // Returning the thread id selects the form of blocking that carries a value.
    s.inside = co_await runtime::blocking([&] {
      s.inside_on_worker = runtime::on_worker_thread();
      return std::this_thread::get_id();
    });
    s.after_on_worker = runtime::on_worker_thread();
    co_await runtime::blocking([] {});  // void form
    co_return s;
  }());
  EXPECT_FALSE(seen.inside_on_worker);
  EXPECT_TRUE(seen.after_on_worker);

  // The exception crosses two threads: it is caught on the blocking pool, rethrown in the
  // coroutine and rethrown again by block_on.
  EXPECT_THROW(runtime::block_on([]() -> runtime::awaitable<int> {
                 co_return co_await runtime::blocking([]() -> int { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, PostToMainUsesTheInstalledPosterElseTheFallbackInOrder) {
  std::vector<std::function<void()>> queued;
  runtime::set_main_poster([&](std::function<void()> fn) { queued.push_back(std::move(fn)); });
  int value = 0;
  runtime::post_to_main([&] { value = 5; });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(value, 0);  // not run until the loop runs it
  queued[0]();
  EXPECT_EQ(value, 5);

  // Removes the poster, which refers to the local vector, and sends later functions to the
  // fallback thread.
  runtime::set_main_poster({});
  std::vector<int> order;
  std::promise<void> done;
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // The vector needs no lock: the functions run one after another on a single thread, and the test
  // reads it only after done is set.
  for (int i = 0; i < 5; ++i) runtime::post_to_main([&, i] { order.push_back(i); });
  // Posted last, so with posting order kept, its signal means that the five before it have run.
  runtime::post_to_main([&] {
    ran_on = std::this_thread::get_id();
    done.set_value();
  });
  done.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(ran_on, caller);
}

}  // namespace
