#pragma once
// The short-lived HTTP listener on the loopback interface to which the browser returns after an
// OAuth 2.0 authorization (the native-application pattern of RFC 8252).
//
// Only a request that carries "code", "state" or "error" in its query is taken for the server's
// redirect; anything else (another local program probing the port, a favicon request) gets a 404
// and the listener keeps waiting. The redirect request is held open until the sign-in has
// decided, and then answered with the success or the failure page, so the browser never claims a
// sign-in that did not happen.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace matrix::auth {

// The page shown in the browser after a completed sign-in, and after a failed one.
extern const std::string_view loopback_success_page;
extern const std::string_view loopback_failure_page;

// What to do with one request that reached the listener.
struct LoopbackDecision {
  enum class Kind {
    method_not_allowed,  // anything but GET or HEAD: 405
    ignored,             // no code, state or error in the query: 404, keep waiting
    redirect,            // the authorization server's answer: hand the query over
  };
  Kind kind;
  std::string query;  // for redirect: the raw query string
};
LoopbackDecision decide_loopback_request(std::string_view method, std::string_view target);

class LoopbackListener {
 public:
  struct Options {
    // Tried in this order with the same port; the first that binds wins.
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    // Each try draws one port from [first_port, end_port).
    std::uint16_t first_port = 20000;
    std::uint16_t end_port = 30000;
    int tries = 10;
    // Replaces the random draw (tests).
    std::function<std::uint16_t()> next_port;
  };

  // Binds and starts listening; throws matrix::Error (network) with the last bind error
  // ("<system message> (os error <code>)") when no try binds.
  static std::shared_ptr<LoopbackListener> start(boost::asio::any_io_executor executor, Options options);
  static std::shared_ptr<LoopbackListener> start(boost::asio::any_io_executor executor) {
    return start(std::move(executor), Options{});
  }
  // Stops listening; a held redirect request gets the failure page.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // "http://127.0.0.1:<port>/" or "http://[::1]:<port>/".
  const std::string& redirect_uri() const noexcept { return redirect_uri_; }

  // The query of the first redirect request, or nullopt when the listener was stopped first.
  boost::asio::awaitable<std::optional<std::string>> next_redirect();

  // Answers the held redirect request (and any later one) with the success or failure page.
  void answer(bool signed_in);
  // Stops listening; held requests that have no answer yet get the failure page.
  void stop();

  struct State;

 private:
  LoopbackListener() = default;
  std::string redirect_uri_;
  std::shared_ptr<State> state_;
};

}  // namespace matrix::auth
