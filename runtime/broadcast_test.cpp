/*
 * Tests the broadcast stream and task joining with real tasks on the worker pool. Most stream
 * tests send from the test thread, read back through drain and compare the compact trace, so one
 * expectation covers items, lag marks, resets and closes in their order. Where a subscriber or
 * joiner has to be suspended first, it runs in a spawned task that reports through a promise.
 * Those tasks refer to locals of the test, which is why the tests join them before returning.
 */
#include "runtime/broadcast.hpp"

#include "runtime/executor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime::Broadcast;
using runtime::Received;
using runtime::StreamStatus;
using runtime::Subscriber;
using namespace std::chrono_literals;

// Blocks the calling thread until a result arrives, so it must not be used inside a task: block_on
// throws on a worker thread.
template <typename T>
Received<T> next(Subscriber<T>& sub) {
  return runtime::block_on(sub.next());
}

// What a subscriber receives, written compactly: "3" an item, "L" lagged, "R5" a reset, "C" closed.
std::string describe(const Received<int>& r) {
  switch (r.status) {
    case StreamStatus::item: return std::to_string(*r.value);
    // A lagged or closed result is expected to carry no value; the question mark turns a stray one
    // into a trace mismatch.
    case StreamStatus::lagged: return r.value ? "L?" : "L";
    case StreamStatus::reset: return "R" + std::to_string(*r.value);
    case StreamStatus::closed: return r.value ? "C?" : "C";
  }
  return "?";
}

// Waits for exactly n results. Asking for more than the stream will deliver blocks the test,
// except after a close, where "C" repeats.
std::vector<std::string> drain(Subscriber<int>& sub, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(describe(next(sub)));
  return out;
}

using Trace = std::vector<std::string>;

TEST(Broadcast, ManySubscribersOnManyThreadsEachReceiveEveryItemInOrder) {
  constexpr int kSubscribers = 40;
  constexpr int kItems = 200;
  // The capacity equals the number of items, so even a subscriber that reads nothing until the end
  // cannot lag.
  Broadcast<int> stream(kItems);
  std::vector<Subscriber<int>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(stream.subscribe());
  std::vector<std::promise<std::vector<int>>> results(kSubscribers);
  std::vector<runtime::TaskHandle> tasks;
  // The tasks keep pointers into subs and results, which stay valid because neither vector grows
  // from here on.
  for (int i = 0; i < kSubscribers; ++i) {
    // Each subscriber waits in its own task before anything is sent, so every wake-up path is used.
    tasks.push_back(runtime::spawn([sub = &subs[i], out = &results[i]]() -> runtime::awaitable<void> {
      std::vector<int> got;
      for (;;) {
        auto r = co_await sub->next();
        // The close is the loop's only normal exit, so the sender has to close the stream for the
        // results to appear.
        if (r.status == StreamStatus::closed) break;
        EXPECT_EQ(r.status, StreamStatus::item);
        got.push_back(*r.value);
      }
      out->set_value(std::move(got));
    }));
  }
  std::thread sender([&] {
    for (int i = 0; i < kItems; ++i) stream.send(i);
    stream.close();
  });
  sender.join();
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  for (auto& r : results) EXPECT_EQ(r.get_future().get(), expected);
  // A result is set before its coroutine has ended; joining ensures that no task still uses subs
  // or results when they are destroyed.
  for (auto& t : tasks) runtime::block_on(t.join());
}

TEST(Broadcast, ASubscriberOnlyReceivesWhatWasSentAfterItSubscribed) {
  Broadcast<int> stream(8);
  stream.send(1);
  auto sub = stream.subscribe();
  stream.send(2);
  stream.close();
  // The 1 was sent before the subscription and is absent, while the 2 is still delivered ahead of
  // the close.
  EXPECT_EQ(drain(sub, 2), (Trace{"2", "C"}));
}

TEST(Broadcast, ASubscriberThatFallsBehindIsToldOnceAndGoesOnWithLaterItems) {
  Broadcast<int> stream(3);
  auto slow = stream.subscribe();
  auto fast = stream.subscribe();
  stream.send(1);
  stream.send(2);
  // Draining after each pair keeps at most two items queued for fast, so it never lags although
  // slow does on the same stream.
  EXPECT_EQ(drain(fast, 2), (Trace{"1", "2"}));
  stream.send(3);
  stream.send(4);  // slow overflows here: 1..3 are dropped
  EXPECT_EQ(drain(fast, 2), (Trace{"3", "4"}));
  stream.send(5);
  stream.send(6);
  EXPECT_EQ(drain(fast, 2), (Trace{"5", "6"}));
  stream.send(7);  // and again: 4..6 are dropped, but it is told only once
  EXPECT_EQ(drain(fast, 1), (Trace{"7"}));
  // The second overflow left only 7 queued, and the two overflows share one lag mark because slow
  // had not read the first.
  EXPECT_EQ(drain(slow, 2), (Trace{"L", "7"}));
  stream.send(8);
  EXPECT_EQ(drain(slow, 1), (Trace{"8"}));
}

TEST(Broadcast, ALaggedSubscriberGetsExactlyOneResetWithTheStateAtThatMoment) {
  int state = 0;  // changed only inside send_with, as the reset function requires
  // Multiplying by 100 ties a reset to the state it was computed from: R600 can only come from
  // state 6.
  Broadcast<int> stream(2, [&state] { return state * 100; });
  auto sub = stream.subscribe();
  auto bump = [&] {
    stream.send_with([&]() -> std::optional<int> { return ++state; });
  };
  for (int i = 0; i < 5; ++i) bump();  // overflows at the third
  EXPECT_EQ(drain(sub, 1), (Trace{"L"}));
  bump();  // covered by the coming reset, so never delivered on its own
  // The reset value is computed when it is delivered. Taken at the overflow it would be 300, and
  // taken when "L" was read it would be 500.
  EXPECT_EQ(drain(sub, 1), (Trace{"R600"}));
  bump();
  bump();
  EXPECT_EQ(drain(sub, 2), (Trace{"7", "8"}));  // no second reset

  // send_with may decide to send nothing.
  stream.send_with([]() -> std::optional<int> { return std::nullopt; });
  // Receiving 9 next shows that the empty send queued nothing and left the stream usable.
  stream.send(9);
  EXPECT_EQ(drain(sub, 1), (Trace{"9"}));
}

TEST(Broadcast, ClosingDeliversWhatIsQueuedThenClosedToEverySubscriber) {
  struct Case {
    const char* name;
    std::vector<int> sent;
    bool with_reset;
    Trace expected;
  };
  // With capacity 2, the third item drops 1 and 2 and leaves 3. Without a reset function the 3
  // follows the lag mark; with one, the reset would have covered it, so after the close neither
  // appears.
  const std::vector<Case> cases = {
      {"nothing queued", {}, false, {"C", "C"}},
      {"items queued", {1, 2}, false, {"1", "2", "C", "C"}},
      {"lagged", {1, 2, 3}, false, {"L", "3", "C"}},
      {"lagged, no reset once closed", {1, 2, 3}, true, {"L", "C", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<int()> reset;
    // A reset that ran after the close would show up in the trace as "R-1".
    if (c.with_reset) reset = [] { return -1; };
    auto stream = std::make_unique<Broadcast<int>>(2, reset);
    auto sub = stream->subscribe();
    for (int v : c.sent) stream->send(v);
    // This resets the unique_ptr, not the stream's state. The subscriber outlives its sender here
    // and must still deliver what was queued.
    stream.reset();  // destroying the sender closes the stream
    // The length of the expected trace sets the number of reads; a second "C" checks that a closed
    // subscriber stays closed.
    EXPECT_EQ(drain(sub, c.expected.size()), c.expected);
  }

  Broadcast<int> stream(2);
  stream.close();
  stream.send(1);  // ignored
  auto late = stream.subscribe();
  EXPECT_EQ(drain(late, 1), (Trace{"C"}));
  // A default-constructed subscriber belongs to no stream and reports closed at once instead of
  // waiting.
  Subscriber<int> empty;
  EXPECT_EQ(drain(empty, 1), (Trace{"C"}));
}

TEST(Broadcast, CloseWakesAWaitingSubscriber) {
  Broadcast<int> stream(2);
  auto sub = stream.subscribe();
  std::promise<void> waiting;
  std::promise<std::string> got;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    // Signals only that the task has started, not that it is already suspended in next().
    waiting.set_value();
    got.set_value(describe(co_await sub.next()));
  });
  waiting.get_future().get();
  std::this_thread::sleep_for(20ms);  // let it park; the outcome is the same if it has not yet
  stream.close();
  EXPECT_EQ(got.get_future().get(), "C");
  runtime::block_on(task.join());
}

TEST(Broadcast, AbortingAWaitingSubscriberLosesNothing) {
  Broadcast<int> stream(4);
  auto sub = stream.subscribe();
  std::promise<void> waiting;
  std::promise<std::string> outcome;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    waiting.set_value();
    try {
      // An abort surfaces here as a system_error thrown from the co_await, not as a returned
      // status.
      auto r = co_await sub.next();
      outcome.set_value("received " + describe(r));
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  waiting.get_future().get();
  std::this_thread::sleep_for(20ms);
  task.abort();
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  // The aborted task must be gone before the test thread reads from the same subscriber.
  runtime::block_on(task.join());
  // The subscription is intact: what is sent after the abort arrives, in order.
  stream.send(1);
  stream.send(2);
  EXPECT_EQ(drain(sub, 2), (Trace{"1", "2"}));
}

TEST(Broadcast, DroppedSubscribersDoNotHoldBackTheOthers) {
  Broadcast<int> stream(2);
  auto kept = stream.subscribe();
  { auto dropped = stream.subscribe(); }
  // Two items fill the capacity exactly, so kept receives both without a lag mark.
  for (int i = 0; i < 2; ++i) stream.send(i);
  EXPECT_EQ(drain(kept, 2), (Trace{"0", "1"}));
}

TEST(TaskJoin, WaitsForTheTaskWithoutPollingAndWakesEveryJoiner) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> body_done{false};
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    // The wait happens on the blocking pool, so the suspended task occupies no worker thread.
    co_await runtime::blocking([&] { released.wait(); });
    body_done = true;
  });
  std::vector<std::future<bool>> joiners;
  for (int i = 0; i < 5; ++i) {
    // Each joiner needs a thread of its own because block_on holds its caller until the join
    // completes.
    joiners.push_back(std::async(std::launch::async, [&] {
      runtime::block_on(task.join());
      return body_done.load();
    }));
  }
  // A timeout is the wanted result: no joiner may return while the body is still held by release.
  for (auto& j : joiners) EXPECT_EQ(j.wait_for(30ms), std::future_status::timeout);
  release.set_value();
  for (auto& j : joiners) EXPECT_TRUE(j.get());  // none returned before the body ended
  EXPECT_TRUE(task.finished());
  runtime::block_on(task.join());  // a finished task joins at once
  runtime::block_on(runtime::TaskHandle{}.join());  // so does an empty handle
}

TEST(TaskJoin, EndsForFailedAndAbortedTasks) {
  auto failed = runtime::spawn([]() -> runtime::awaitable<void> {
    // Suspends once, so the exception is thrown from a resumed coroutine and not during its first
    // run.
    co_await runtime::blocking([] {});
    throw std::runtime_error("deliberate");
  });
  // The join returns normally: the task's exception goes to the log and is not rethrown to the
  // joiner.
  runtime::block_on(failed.join());
  EXPECT_TRUE(failed.finished());

  auto sleeper = runtime::spawn([]() -> runtime::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    co_await t.async_wait(boost::asio::use_awaitable);
  });
  // Without a working abort the join below would wait for the one-hour timer.
  sleeper.abort();
  runtime::block_on(sleeper.join());
  EXPECT_TRUE(sleeper.finished());
}

TEST(TaskJoin, AbortingTheJoinerLeavesTheJoinedTaskRunning) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto worker = runtime::spawn([&]() -> runtime::awaitable<void> {
    co_await runtime::blocking([&] { released.wait(); });
  });
  std::promise<std::string> outcome;
  auto joiner = runtime::spawn([&]() -> runtime::awaitable<void> {
    try {
      co_await worker.join();
      outcome.set_value("joined");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  // Gives the joiner time to reach its wait inside join().
  std::this_thread::sleep_for(20ms);
  joiner.abort();
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  // The worker is still blocked on release, so it can only be finished here if the abort had
  // reached it too.
  EXPECT_FALSE(worker.finished());
  release.set_value();
  runtime::block_on(worker.join());
  EXPECT_TRUE(worker.finished());
}

}  // namespace
