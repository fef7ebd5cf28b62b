#pragma once
// Asynchronous locks for coroutines. Waiters are served first come, first served: a writer that
// waits blocks every reader that arrives after it, so writers are never starved. A waiter whose task
// is aborted leaves the queue. Guards release on destruction and may be moved between threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace runtime {

namespace detail {

class LockCore;

// Ownership of one read or write hold on a lock.
class LockHold {
 public:
  LockHold() = default;
  LockHold(std::shared_ptr<LockCore> core, bool exclusive) : core_(std::move(core)), exclusive_(exclusive) {}
  LockHold(LockHold&& other) noexcept : core_(std::move(other.core_)), exclusive_(other.exclusive_) {}
  LockHold& operator=(LockHold&& other) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { unlock(); }

  // Releases early; the destructor then does nothing.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return static_cast<bool>(core_); }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  std::shared_ptr<LockCore> core_;
  bool exclusive_ = false;
};

class LockCore : public std::enable_shared_from_this<LockCore> {
 public:
  // A type-erased, move-only completion handler of a waiter.
  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(boost::system::error_code ec, LockHold hold) = 0;
  };
  template <typename H>
  struct HandlerImpl final : Handler {
    explicit HandlerImpl(H&& h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec, LockHold hold) override { std::move(handler)(ec, std::move(hold)); }
    H handler;
  };

  boost::asio::awaitable<LockHold> acquire(bool exclusive);
  void release(bool exclusive) noexcept;

  // For tests and diagnostics.
  std::size_t readers() const;
  bool writer() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool exclusive;
    boost::asio::any_io_executor executor;  // where the waiter resumes
    std::unique_ptr<Handler> handler;
  };
  bool can_take_now(bool exclusive) const;
  // Grants from the front of the queue as long as possible; returns the handlers to complete.
  void pump(std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>>& granted);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  static void complete(std::deque<std::pair<std::shared_ptr<Waiter>, LockHold>>& granted);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

class AsyncMutex {
 public:
  using Guard = detail::LockHold;
  AsyncMutex() : core_(std::make_shared<detail::LockCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // `auto guard = co_await m.lock();`
  boost::asio::awaitable<Guard> lock() { return core_->acquire(true); }
  bool locked() const { return core_->writer(); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

class AsyncRwLock {
 public:
  using ReadGuard = detail::LockHold;
  using WriteGuard = detail::LockHold;
  AsyncRwLock() : core_(std::make_shared<detail::LockCore>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // `auto guard = co_await l.read();` — shared with other readers.
  boost::asio::awaitable<ReadGuard> read() { return core_->acquire(false); }
  // `auto guard = co_await l.write();` — exclusive.
  boost::asio::awaitable<WriteGuard> write() { return core_->acquire(true); }

  std::size_t readers() const { return core_->readers(); }
  bool writer() const { return core_->writer(); }
  std::size_t waiting() const { return core_->waiting(); }

 private:
  std::shared_ptr<detail::LockCore> core_;
};

}  // namespace runtime
