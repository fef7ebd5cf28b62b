#pragma once
// A sync server for tests: each request of the sync loop takes the next answer pushed, in order (a
// body, or an error it throws); while there is none the request is held (looking again every few
// milliseconds), so a test can push answers at any moment, and the loop's stop() ends a held
// request. Every request is recorded as it arrives.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/sync/sync_service.hpp"

namespace matrix::testing {

class ScriptedSync {
 public:
  struct Request {
    nlohmann::json body;
    std::optional<std::string> pos;
    std::chrono::milliseconds timeout{0};
  };

  void push(nlohmann::json answer) { push_answer(std::move(answer)); }
  // The next request fails with `error`, as the transport reports a refused or failed request.
  void push_error(Error error) { push_answer(std::move(error)); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The transport for SyncService::create; this object must outlive the service's loop.
  sync::SyncTransport transport() {
    return [this](nlohmann::json body, std::optional<std::string> pos,
                  std::chrono::milliseconds timeout) -> boost::asio::awaitable<nlohmann::json> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::move(body), std::move(pos), timeout});
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (;;) {
        std::optional<Answer> answer;
        {
          std::lock_guard lock(mutex_);
          if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
          }
        }
        if (answer) {
          if (auto* error = std::get_if<Error>(&*answer)) throw *error;
          co_return std::get<nlohmann::json>(std::move(*answer));
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
  }

 private:
  using Answer = std::variant<nlohmann::json, Error>;
  void push_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace matrix::testing
