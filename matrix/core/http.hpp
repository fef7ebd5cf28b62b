#pragma once
// The library's HTTP client: Boost.Beast over TCP, or over OpenSSL for https with the system's
// certificate store, SNI and host-name verification. Connections are kept alive and reused per
// origin. Every request has a time limit (connect and overall, configurable per client and per
// request), transient failures are retried with backoff, and every wait honours Asio
// cancellation, so aborting the task that awaits a request stops it.
#include "matrix/core/error.hpp"
#include "matrix/core/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace matrix::core {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Method = boost::beast::http::verb;

struct RetryPolicy {
  int max_retries = 3;  // attempts after the first
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_max{10'000};
  // A 429 that asks for a longer wait than this is reported instead of waited for.
  std::chrono::milliseconds max_retry_after{60'000};
};

struct HttpConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};  // one attempt, connect included
  RetryPolicy retry;
  std::size_t max_idle_per_origin = 4;
  std::chrono::milliseconds idle_timeout{50'000};  // idle connections older than this are dropped
  std::uint64_t body_limit = 64ull * 1024 * 1024;
  // PEM file of extra trusted certificates, added to the system store (tests use their own CA).
  std::string extra_ca_file;
  std::string user_agent = "Velto";
};

// Whether a request may be sent again after a failure that may have reached the server.
enum class Repeat {
  by_method,  // GET, HEAD, PUT, DELETE and OPTIONS may; POST and PATCH may not
  always,     // the caller knows the request is safe to repeat (a transaction id, a login probe)
  never,
};

struct HttpRequest {
  Method method = Method::get;
  Url url;             // scheme, host and port of the server
  std::string target;  // path and query, already encoded (see build_target)
  Headers headers;
  std::string body;
  // A body read from this file while it is sent, instead of `body` (uploads, which need not fit in
  // memory); opened again for each attempt. A file that cannot be opened throws matrix::Error.
  std::filesystem::path body_file;
  std::string content_type;  // set when the request has a body
  std::optional<std::chrono::milliseconds> timeout;  // replaces HttpConfig::request_timeout
  Repeat repeat = Repeat::by_method;
  std::optional<int> max_retries;  // replaces HttpConfig::retry.max_retries
  std::optional<std::uint64_t> body_limit;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const noexcept { return status >= 200 && status < 300; }
};

// What one attempt came to, as far as the retry decision cares.
struct AttemptOutcome {
  enum class Kind {
    answered,      // an HTTP answer with `status`
    not_sent,      // connecting failed (refused, unreachable, name not resolved, connect time limit)
    lost,          // the connection failed after the request was (partly) sent
    timed_out,     // the request's own time limit passed
    malformed,     // the answer could not be parsed
    fatal,         // repeating cannot help (the server's certificate was refused)
  };
  Kind kind = Kind::answered;
  unsigned status = 0;
  std::optional<std::chrono::milliseconds> retry_after;
};

// The wait before the next attempt, or nullopt when the outcome is final. `attempt` counts the
// attempts already failed, starting at 0. Retried: connection failures before sending (any
// method), 429 (any method; the server did nothing), and lost connections and 500/502/503/504
// only when `may_repeat`. A 429's retry_after is honoured; everything else backs off
// exponentially from backoff_base up to backoff_max.
std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, int attempt,
                                                     const AttemptOutcome& outcome, bool may_repeat);

bool method_is_idempotent(Method method) noexcept;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> create(boost::asio::any_io_executor executor, HttpConfig config = {});
  ~HttpClient();

  // Sends the request, retrying as retry_delay decides. Any HTTP answer is returned, whatever its
  // status; only failures to get an answer throw (matrix::Error of kind network, timeout or
  // protocol). A cancelled wait throws boost::system::system_error(operation_aborted).
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

  const HttpConfig& config() const noexcept { return config_; }
  boost::asio::any_io_executor executor() const noexcept { return executor_; }

  // Number of idle pooled connections to `origin` (Url::origin()); for tests of reuse.
  std::size_t idle_connections(const std::string& origin) const;

  struct Impl;

 private:
  HttpClient(boost::asio::any_io_executor executor, HttpConfig config);
  boost::asio::awaitable<HttpResponse> send_once(const HttpRequest& request, AttemptOutcome& outcome);

  boost::asio::any_io_executor executor_;
  HttpConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace matrix::core
