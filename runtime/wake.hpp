#pragma once
// A wake-up notifier for a task that sleeps until there is work: notify() wakes one waiting task,
// or, when none waits, is remembered until the next wait(). Any number of notifies before a wait
// count as one, so the woken task must take all the work that is due, not one item.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace runtime {

namespace detail {
class WakeCore;
}

class WakeNotifier {
 public:
  WakeNotifier();
  WakeNotifier(const WakeNotifier&) = delete;
  WakeNotifier& operator=(const WakeNotifier&) = delete;
  ~WakeNotifier();

  // Wakes the longest-waiting task, or keeps one wake for the next wait(). Never blocks.
  void notify() noexcept;
  // Returns at once when a wake is kept (and uses it up); else waits for the next notify().
  // An aborted waiter leaves the queue and gets operation_aborted.
  boost::asio::awaitable<void> wait();

  // For tests: whether a wake is kept, and how many tasks wait.
  bool pending() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::WakeCore> core_;
};

}  // namespace runtime
