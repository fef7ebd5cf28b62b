#include "runtime/wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "runtime/executor.hpp"

namespace asio = boost::asio;
using runtime::WakeNotifier;

namespace {

// Waiters on a single-threaded context, so which of them has woken is observable after each step.
struct Script {
  asio::io_context io;
  WakeNotifier wake;
  std::vector<std::string> woken;

  void step() {
    io.restart();
    io.poll();
  }
  void wait(const std::string& name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          co_await wake.wait();
          woken.push_back(name);
        },
        asio::detached);
    step();
  }
};

TEST(WakeNotifier, AWakeWithoutWaiterIsKeptAndManyCollapseIntoOne) {
  Script s;
  s.wake.notify();
  s.wake.notify();
  s.wake.notify();
  EXPECT_TRUE(s.wake.pending());
  s.wait("first");
  EXPECT_EQ(s.woken, std::vector<std::string>{"first"});  // returned at once on the kept wake
  EXPECT_FALSE(s.wake.pending());
  s.wait("second");  // the three notifies were one wake: this one sleeps
  EXPECT_EQ(s.woken.size(), 1u);
  EXPECT_EQ(s.wake.waiting(), 1u);
  s.wake.notify();
  s.step();
  EXPECT_EQ(s.woken, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(s.wake.pending());  // consumed by the waiter, not kept as well
}

TEST(WakeNotifier, EachNotifyWakesOneWaiterInArrivalOrder) {
  Script s;
  s.wait("a");
  s.wait("b");
  EXPECT_EQ(s.wake.waiting(), 2u);
  s.wake.notify();
  s.step();
  EXPECT_EQ(s.woken, std::vector<std::string>{"a"});
  s.wake.notify();
  s.wake.notify();  // b takes one, the other is kept
  s.step();
  EXPECT_EQ(s.woken, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.wake.pending());
}

TEST(WakeNotifier, AbortedWaiterLeavesAndDoesNotSwallowTheNextWake) {
  WakeNotifier wake;
  std::promise<std::string> outcome;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    try {
      co_await wake.wait();
      outcome.set_value("woken");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    }
  });
  while (wake.waiting() == 0) std::this_thread::yield();
  task.abort();
  EXPECT_EQ(outcome.get_future().get(), "aborted");
  EXPECT_EQ(wake.waiting(), 0u);
  wake.notify();
  EXPECT_TRUE(wake.pending());  // kept for the next waiter, not spent on the aborted one
}

}  // namespace
