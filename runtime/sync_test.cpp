#include "runtime/sync.hpp"

#include "runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace asio = boost::asio;
using runtime::AsyncMutex;
using runtime::AsyncRwLock;
using runtime::detail::LockHold;

namespace {

// Drives lock requests one by one on a single-threaded context so the grant order is observable.
struct RwScript {
  asio::io_context io;
  AsyncRwLock lock;
  std::map<std::string, LockHold> held;
  std::vector<std::string> order;

  // poll() stops the context once it runs out of work; restart it for each step.
  void step() {
    io.restart();
    io.poll();
  }
  void request(const std::string& name, bool write) {
    asio::co_spawn(
        io,
        [this, name, write]() -> asio::awaitable<void> {
          // (g++ 12 miscompiles co_await inside a conditional expression, hence no ?:)
          LockHold guard;
          if (write)
            guard = co_await lock.write();
          else
            guard = co_await lock.read();
          order.push_back(name);
          held[name] = std::move(guard);
        },
        asio::detached);
    step();
  }
  void release(const std::string& name) {
    held.at(name).unlock();
    step();
  }
  bool has(const std::string& name) const { return held.count(name) && held.at(name).owns_lock(); }
};

TEST(AsyncRwLock, QueuedWriterBlocksLaterReadersAndServesInArrivalOrder) {
  RwScript s;
  s.request("r1", false);
  s.request("r2", false);
  ASSERT_TRUE(s.has("r1"));
  ASSERT_TRUE(s.has("r2"));  // readers share

  s.request("w1", true);
  s.request("r3", false);  // arrives after a waiting writer: must wait although only readers hold
  s.request("r4", false);
  s.request("w2", true);
  s.request("r5", false);
  EXPECT_FALSE(s.has("w1"));
  EXPECT_FALSE(s.has("r3"));
  EXPECT_EQ(s.lock.waiting(), 5u);

  s.release("r1");
  EXPECT_FALSE(s.has("w1"));  // r2 still reads
  s.release("r2");
  EXPECT_TRUE(s.has("w1"));
  EXPECT_FALSE(s.has("r3"));

  s.release("w1");  // the run of readers up to the next writer goes in together
  EXPECT_TRUE(s.has("r3"));
  EXPECT_TRUE(s.has("r4"));
  EXPECT_FALSE(s.has("w2"));
  EXPECT_FALSE(s.has("r5"));

  s.release("r3");
  s.release("r4");
  EXPECT_TRUE(s.has("w2"));
  EXPECT_FALSE(s.has("r5"));
  s.release("w2");
  EXPECT_TRUE(s.has("r5"));

  EXPECT_EQ(s.order, (std::vector<std::string>{"r1", "r2", "w1", "r3", "r4", "w2", "r5"}));
}

TEST(AsyncRwLock, WriterExcludesEveryoneAndWaitersAreFifo) {
  RwScript s;
  s.request("w1", true);
  s.request("w2", true);
  s.request("r1", false);
  s.request("w3", true);
  EXPECT_EQ(s.lock.waiting(), 3u);
  s.release("w1");
  s.release("w2");
  s.release("r1");
  s.release("w3");
  EXPECT_EQ(s.order, (std::vector<std::string>{"w1", "w2", "r1", "w3"}));
  EXPECT_FALSE(s.lock.writer());
  EXPECT_EQ(s.lock.readers(), 0u);
}

TEST(AsyncRwLock, AbortedWriterLeavesQueueAndUnblocksReadersBehindIt) {
  AsyncRwLock lock;
  auto holder = runtime::block_on(lock.read());

  std::promise<std::string> writer_outcome;
  auto writer = runtime::spawn([&]() -> runtime::awaitable<void> {
    try {
      auto g = co_await lock.write();
      writer_outcome.set_value("granted");
    } catch (const boost::system::system_error& e) {
      writer_outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  while (lock.waiting() < 1) std::this_thread::yield();

  std::promise<void> reader_done;
  auto reader = runtime::spawn([&]() -> runtime::awaitable<void> {
    auto g = co_await lock.read();
    reader_done.set_value();
  });
  while (lock.waiting() < 2) std::this_thread::yield();

  writer.abort();
  EXPECT_EQ(writer_outcome.get_future().get(), "aborted");
  reader_done.get_future().get();  // hangs if the cancelled writer still blocked it
  holder.unlock();
  EXPECT_EQ(lock.waiting(), 0u);
  // The lock is free again for a writer.
  auto w = runtime::block_on(lock.write());
  EXPECT_TRUE(lock.writer());
}

TEST(AsyncMutex, ExcludesConcurrentTasksAcrossSuspensions) {
  AsyncMutex mutex;
  constexpr int kTasks = 64;
  constexpr int kRounds = 20;
  std::atomic<int> inside{0}, max_inside{0}, remaining{kTasks};
  long counter = 0;  // deliberately not atomic: the mutex must protect it
  std::promise<void> all_done;
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn([&]() -> runtime::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        int now = ++inside;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        long before = counter;
        // Suspend while holding the lock so other tasks get a chance to break in.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = before + 1;
        --inside;
      }
      if (--remaining == 0) all_done.set_value();
    }));
  }
  all_done.get_future().get();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
