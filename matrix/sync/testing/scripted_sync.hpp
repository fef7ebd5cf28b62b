#pragma once
// A sync server for tests: each request of the sync loop takes the next answer pushed, in order;
// while there is none the request is held (looking again every few milliseconds), so a test can
// push answers at any moment, and the loop's stop() ends a held request.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>

#include "matrix/sync/sync_service.hpp"

namespace matrix::testing {

class ScriptedSync {
 public:
  void push(nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // The transport for SyncService::create; this object must outlive the service's loop.
  sync::SyncTransport transport() {
    return [this](nlohmann::json, std::optional<std::string>,
                  std::chrono::milliseconds) -> boost::asio::awaitable<nlohmann::json> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (!answers_.empty()) {
            nlohmann::json answer = std::move(answers_.front());
            answers_.pop_front();
            co_return answer;
          }
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
  }

 private:
  std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
};

}  // namespace matrix::testing
