#pragma once
// The Matrix library's error type. Every failure the library reports is a matrix::Error (or
// derives from it), so callers can tell a refusal by the server (an HTTP status with the
// server's `errcode` and `error` text) from a network failure, a time limit, a malformed answer
// or bad input. what() is a short English text meant for the user: for a refusal it is the
// server's own `error` text.
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace matrix {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    server,     // the server answered with an error status (status(), errcode(), server_text())
    network,    // no answer: connection refused or lost, name resolution, TLS failure
    timeout,    // a time limit of the request passed
    protocol,   // the server answered, but not in a form we understand
    invalid,    // bad input given to the library (an identifier, a URL, an argument)
    state,      // the operation does not fit the client's state (for example: not signed in)
    storage,    // a local store failed: SQLite, decryption, a refused passphrase, an unreadable schema
  };

  Error(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}

  // A refusal by the server. The message is the server's `error` text when it sent one,
  // otherwise its `errcode`, otherwise a sentence naming the status.
  // `retry_after_header` is the Retry-After header in milliseconds, used when the body has no
  // retry_after_ms.
  static Error from_response(unsigned status, std::string_view body,
                             std::optional<std::chrono::milliseconds> retry_after_header = {});

  Kind kind() const noexcept { return kind_; }
  bool is_server() const noexcept { return kind_ == Kind::server; }
  bool is_network() const noexcept { return kind_ == Kind::network || kind_ == Kind::timeout; }

  // Only for kind() == server; 0 / empty otherwise.
  unsigned status() const noexcept { return status_; }
  const std::string& errcode() const noexcept { return errcode_; }
  const std::string& server_text() const noexcept { return server_text_; }
  // The whole JSON body of the refusal, when it was JSON (user-interactive auth needs it).
  const std::optional<nlohmann::json>& body() const noexcept { return body_; }
  // M_LIMIT_EXCEEDED / 429: how long the server asks us to wait.
  std::optional<std::chrono::milliseconds> retry_after() const noexcept { return retry_after_; }
  // M_UNKNOWN_TOKEN: whether the server marked it a soft logout (the device may refresh).
  bool soft_logout() const noexcept { return soft_logout_; }

 private:
  Kind kind_;
  unsigned status_ = 0;
  std::string errcode_;
  std::string server_text_;
  std::optional<nlohmann::json> body_;
  std::optional<std::chrono::milliseconds> retry_after_;
  bool soft_logout_ = false;
};

// How long a server asks us to wait, from a Retry-After header in seconds ("120") or a body's
// retry_after_ms. Anything but a non-negative whole number gives nullopt (the caller then backs
// off as usual: a negative wait must not mean "at once"); a longer wait than the ceiling is
// taken as the ceiling, so the conversion to milliseconds cannot overflow.
inline constexpr std::chrono::milliseconds retry_after_ceiling = std::chrono::hours(24);
std::optional<std::chrono::milliseconds> parse_retry_after_header(std::string_view value);
std::optional<std::chrono::milliseconds> parse_retry_after_ms(const nlohmann::json& value);

}  // namespace matrix
