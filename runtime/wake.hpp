#pragma once
// A wake-up notifier for a task that sleeps until there is work: notify() wakes one waiting task,
// or, when none waits, is remembered until the next wait(). Any number of notifies before a wait
// count as one, so the woken task must take all the work that is due, not one item. The notifier
// must outlive its waiters (hold it in a shared_ptr when a task waits on it).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace runtime {

namespace detail {
class Waiter;
}

class WakeNotifier {
 public:
  WakeNotifier() = default;
  WakeNotifier(const WakeNotifier&) = delete;
  WakeNotifier& operator=(const WakeNotifier&) = delete;

  // Wakes the longest-waiting task, or keeps one wake for the next wait(). Never blocks.
  void notify();
  // Returns at once when a wake is kept (and uses it up); else waits for the next notify().
  // An aborted waiter throws operation_aborted and takes no wake with it.
  boost::asio::awaitable<void> wait();

  // For tests: whether a wake is kept, and how many tasks wait.
  bool pending() const;
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;  // aborted ones are skipped when met
};

}  // namespace runtime
