/*
 * Sends HTTP/1.1 requests over plain or TLS connections, keeps finished connections for reuse and
 * repeats failed attempts by policy. A request enters at send, whose loop calls send_once; that
 * takes a pooled connection or a new strand and runs exchange there, which opens a connection if
 * needed, writes, reads and returns the connection to the pool. Failures inside an attempt travel
 * as AttemptFailure, and retry_delay turns their kind into a wait or an end. Cancellation travels
 * as a system_error instead, so it passes the retry loop untouched. The idle pool is shared
 * between tasks and guarded by a mutex, while a connection in use belongs to one exchange.
 */
#include "matrix/core/http.hpp"

#include "matrix/core/gathered_body.hpp"
#include "matrix/core/json.hpp"

#include "runtime/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include <sys/socket.h>
#include <cerrno>
#include <unordered_map>

namespace matrix::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "matrix::http";
// Makes an awaited operation return its error code as a value instead of throwing, so each step
// below can tell cancellation, timeout and network failure apart.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower has undefined behaviour for negative values, which a
           // plain char above 0x7F can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Ends a request the caller cancelled. The exception is not an AttemptFailure, so send does not
// catch it and no retry follows.
[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(net::error::operation_aborted);
}

// A connection failure that says the peer closed a kept-alive connection we had in the pool.
bool is_stale_connection_error(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated;
}

std::string describe_tls_failure(SSL* handle, const error_code& ec) {
  // A failed certificate check shows up in the error code only as a general handshake failure; the
  // verify result names the actual reason, such as an expired certificate. If verification had no
  // complaint, the code's own message is used.
  long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

using Strand = net::strand<net::any_io_executor>;

// One kept-alive connection. All its operations (and its timer's) run on its own strand, so a
// connection can move between requests of different tasks on a multi-threaded pool.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::string origin;
  // open_connection fills exactly one of plain and tls, by the URL's scheme; lowest() relies on
  // that and would dereference an empty optional before then.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Lives as long as the connection, because a read may take in more bytes than one response needs
  // and the rest stays here for the next read.
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

struct HttpClient::Impl {
  ssl::context tls_context{ssl::context::tls_client};
  // The system's trusted roots are read at the first TLS connection rather than when the client
  // is made: parsing the bundle takes tens of milliseconds, which a restored start would otherwise
  // spend before it can show anything.
  std::once_flag system_roots_loaded;
  // Guards idle only. It is held for short map and list work and never across a co_await.
  mutable std::mutex mutex;
  // Keyed by origin, with the most recently returned connection at the back of each list. A list
  // may be empty after its connections were taken.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first matching header wins; later ones of the same name are reachable only through
    // headers itself.
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Tells whether sending a request twice has the same effect as sending it once. POST, PATCH and
// every method not listed count as not repeatable, so a new method is treated cautiously until it
// is added here.
bool method_is_idempotent(Method method) noexcept {
  switch (method) {
    case Method::get:
    case Method::head:
    case Method::put:
    case Method::delete_:
    case Method::options:
      return true;
    default:
      return false;
  }
}

// Decides whether another attempt follows and after what wait; nullopt means the current result is
// final. `attempt` counts from 0, so max_retries of 3 allows retries after attempts 0, 1 and 2,
// four attempts in all.
std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, int attempt,
                                                     const AttemptOutcome& outcome, bool may_repeat) {
  if (attempt >= policy.max_retries) return std::nullopt;
  auto backoff = [&] {
    auto delay = policy.backoff_base;
    // Doubles once per earlier attempt and stops at the cap, which also keeps the value from
    // overflowing. With a base of 500 ms and a cap of 3000 ms the waits are 500, 1000, 2000, then
    // 4000 cut to 3000.
    for (int i = 0; i < attempt && delay < policy.backoff_max; ++i) delay *= 2;
    return std::min(delay, policy.backoff_max);
  };
  using K = AttemptOutcome::Kind;
  switch (outcome.kind) {
    case K::answered:
      // A rate-limited request was refused, not carried out, so it is repeated whatever its
      // method. The server's own wait is used if it is present and not negative, otherwise the
      // backoff.
      if (outcome.status == 429) {
        if (outcome.retry_after && outcome.retry_after->count() >= 0) {
          // A wait beyond the limit is not shortened, since asking earlier would only be refused
          // again; the 429 goes to the caller instead.
          if (*outcome.retry_after > policy.max_retry_after) return std::nullopt;
          return *outcome.retry_after;
        }
        return backoff();
      }
      // The server may have acted on the request before it failed, so these are repeated only when
      // a second run does no harm.
      if (outcome.status == 500 || outcome.status == 502 || outcome.status == 503 || outcome.status == 504) {
        return may_repeat ? std::optional(backoff()) : std::nullopt;
      }
      return std::nullopt;
    // No part of the request left this side, so even a POST can go out again.
    case K::not_sent:
      return backoff();
    case K::lost:
      return may_repeat ? std::optional(backoff()) : std::nullopt;
    // These end the request at once, even for a repeatable method: a timeout has already used up
    // the attempt's full time, and the others are treated as lasting faults.
    case K::timed_out:
    case K::malformed:
    case K::fatal:
      return std::nullopt;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::create(net::any_io_executor executor, HttpConfig config) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(executor), std::move(config)));
}

HttpClient::HttpClient(net::any_io_executor executor, HttpConfig config)
    : executor_(std::move(executor)), config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  auto& ctx = impl_->tls_context;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  // This overload throws when the file cannot be loaded, so a wrong path makes creating the client
  // fail. The certificates add to the system's roots, which are loaded later into the same
  // context.
  if (!config_.extra_ca_file.empty()) ctx.load_verify_file(config_.extra_ca_file);
}

HttpClient::~HttpClient() = default;

// Counts what the pool holds now, including connections past their idle timeout: those are dropped
// only when take_idle comes across them.
std::size_t HttpClient::idle_connections(const std::string& origin) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->idle.find(origin);
  return it == impl_->idle.end() ? 0 : it->second.size();
}

namespace {

// An idle kept-alive connection has nothing to read; end of stream or stray bytes mean the
// server closed it (or broke the protocol), so it must not carry another request.
bool still_open(Connection& conn) {
  char byte;
  auto fd = conn.lowest().socket().native_handle();
  // MSG_PEEK leaves any byte in the socket and MSG_DONTWAIT keeps the call from blocking. A result
  // of 0 is end of stream and 1 is a stray byte; only "would block" means open and quiet.
  auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<Connection> take_idle(HttpClient::Impl& impl, const std::string& origin,
                                      std::chrono::milliseconds idle_timeout) {
  std::lock_guard lock(impl.mutex);
  auto it = impl.idle.find(origin);
  if (it == impl.idle.end()) return nullptr;
  auto& list = it->second;
  auto now = Clock::now();
  // Tries the newest connection first, as it is the least likely to have been closed. One that is
  // too old or no longer open is destroyed, and so closed, at the end of its turn.
  while (!list.empty()) {
    auto conn = std::move(list.back());
    list.pop_back();
    if (now - conn->idle_since < idle_timeout && still_open(*conn)) return conn;
  }
  return nullptr;
}

// Puts a connection back for reuse. It must have no operation pending and its response must be
// fully read. If the origin's list is full, the connection is not moved and closes when the
// parameter is destroyed.
void give_back(HttpClient::Impl& impl, std::unique_ptr<Connection> conn, std::size_t max_idle) {
  conn->idle_since = Clock::now();
  std::lock_guard lock(impl.mutex);
  auto& list = impl.idle[conn->origin];
  if (list.size() < max_idle) list.push_back(std::move(conn));
}

// Thrown inside one attempt; carries the outcome for the retry decision.
struct AttemptFailure {
  AttemptOutcome::Kind kind;
  Error error;
};

[[noreturn]] void fail(AttemptOutcome::Kind kind, Error::Kind error_kind, std::string message) {
  throw AttemptFailure{kind, Error(error_kind, std::move(message))};
}

}  // namespace

net::awaitable<std::unique_ptr<Connection>> open_connection(HttpClient::Impl& impl, const HttpConfig& config,
                                                            Strand executor, const Url& url,
                                                            Clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  auto origin = url.origin();
  auto host = url.host_for_connect();
  // One deadline covers resolving, connecting and the TLS handshake together. With a connect
  // timeout of 10 s, a lookup that takes 4 s leaves 6 s for the other two; a request deadline that
  // comes sooner wins.
  auto connect_deadline = std::min(deadline, Clock::now() + config.connect_timeout);

  tcp::resolver resolver(executor);
  net::steady_timer resolve_timer(executor, connect_deadline);
  // Whichever finishes first cancels the other: index 0 is the lookup, index 1 the timer. Errors
  // are returned as values, so a failed lookup also ends the race.
  auto raced = co_await (resolver.async_resolve(host, std::to_string(url.port), use_tuple) ||
                         resolve_timer.async_wait(use_tuple));
  if (raced.index() == 1) {
    // The timer also ends when the caller cancels, and then it carries operation_aborted; only a
    // timer that ran out is a timeout.
    if (std::get<0>(std::get<1>(raced)) == net::error::operation_aborted) throw_cancelled();
    fail(AttemptOutcome::Kind::not_sent, Error::Kind::timeout, fmt::format("resolving {} timed out", host));
  }
  auto [resolve_ec, endpoints] = std::get<0>(raced);
  if (resolve_ec == net::error::operation_aborted) throw_cancelled();
  if (resolve_ec) {
    fail(AttemptOutcome::Kind::not_sent, Error::Kind::network,
         fmt::format("could not resolve {}: {}", host, resolve_ec.message()));
  }

  auto conn = std::make_unique<Connection>(executor);
  conn->origin = origin;
  conn->buffer.reserve(config.read_buffer);
  if (url.is_tls()) {
    // Connections opening at the same time wait here until the first has loaded the roots. A
    // failure is logged and not thrown, so the load counts as done and is not tried again.
    std::call_once(impl.system_roots_loaded, [&] {
      // Without them the handshake below fails verification and says so.
      error_code ec;
      impl.tls_context.set_default_verify_paths(ec);
      if (ec) VLOG_WARN(kLog, "the system's trusted certificates could not be read: {}", ec.message());
    });
    conn->tls.emplace(executor, impl.tls_context);
  } else {
    conn->plain.emplace(executor);
  }
  auto& stream = conn->lowest();
  stream.expires_at(connect_deadline);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  if (connect_ec == net::error::operation_aborted) throw_cancelled();
  // Beast reports its own timeout error when the stream's deadline passes, which keeps it distinct
  // from the operation_aborted of a cancellation above.
  if (connect_ec == beast::error::timeout) {
    fail(AttemptOutcome::Kind::not_sent, Error::Kind::timeout, fmt::format("connecting to {} timed out", origin));
  }
  if (connect_ec) {
    fail(AttemptOutcome::Kind::not_sent, Error::Kind::network,
         fmt::format("could not connect to {}: {}", origin, connect_ec.message()));
  }
  // Without this option small writes may be delayed, but the connection still works, so a failure
  // to set it does not matter.
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (conn->tls) {
    SSL* handle = conn->tls->native_handle();
    // The expected identity has to be set before the handshake, which checks the certificate
    // against it. An IP address is compared with the certificate's address entries and sends no
    // SNI, which is defined for host names only.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    } else {
      // SNI, and the name the certificate must carry.
      SSL_set_tlsext_host_name(handle, host.c_str());
      SSL_set1_host(handle, host.c_str());
    }
    stream.expires_at(connect_deadline);
    auto [hs_ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hs_ec == net::error::operation_aborted) throw_cancelled();
    if (hs_ec == beast::error::timeout) {
      fail(AttemptOutcome::Kind::not_sent, Error::Kind::timeout, fmt::format("TLS handshake with {} timed out", origin));
    }
    // Marked fatal, so retry_delay ends the request: a certificate that fails verification would
    // fail again. Other handshake errors, a reset among them, take the same way.
    if (hs_ec) {
      fail(AttemptOutcome::Kind::fatal, Error::Kind::network,
           fmt::format("TLS handshake with {} failed: {}", origin, describe_tls_failure(handle, hs_ec)));
    }
  }
  co_return conn;
}

template <typename Stream, typename Body>
net::awaitable<error_code> write_request(Stream& stream, http::request<Body>& req) {
  auto [ec, n] = co_await http::async_write(stream, req, use_tuple);
  co_return ec;
}

template <typename Stream>
net::awaitable<error_code> read_response(Stream& stream, beast::flat_buffer& buffer,
                                         http::response_parser<GatheredStringBody>& parser) {
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  co_return ec;
}

// One attempt, on the strand of the connection it uses; `conn` is a pooled connection or null.
net::awaitable<HttpResponse> exchange(HttpClient::Impl& impl, const HttpConfig& config, Strand strand,
                                      std::unique_ptr<Connection> pooled, const HttpRequest& request,
                                      AttemptOutcome& outcome) {
  const auto& config_ = config;
  auto* impl_ = &impl;
  // The time limit is per attempt: it covers opening, writing, reading and a repeat on a fresh
  // connection below. A retry from send calls exchange again and starts a new limit.
  auto timeout = request.timeout.value_or(config_.request_timeout);
  auto deadline = Clock::now() + timeout;
  auto origin = request.url.origin();

  http::request<http::string_body> req{request.method, request.target, 11};
  // The port appears only when it is not the scheme's default, as in "example.org" against
  // "example.org:8448".
  req.set(http::field::host, request.url.default_port()
                                 ? request.url.host
                                 : fmt::format("{}:{}", request.url.host, request.url.port));
  req.set(http::field::user_agent, config_.user_agent);
  // set replaces a field of the same name, so a caller's header overrides the host and user agent
  // above, and of two equal names the last stays. A content type given on the request overrides
  // both.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (!request.content_type.empty()) req.set(http::field::content_type, request.content_type);
  const bool from_file = !request.body_file.empty();
  if (!from_file) req.body() = request.body;
  req.keep_alive(true);
  req.prepare_payload();
  // A body streamed from a file is opened afresh for every write, so a repeat starts at its start.
  auto file_request = [&] {
    // Copies only the header fields. prepare_payload below then sets the length from the file's
    // size, replacing what was worked out for the empty string body.
    http::request<http::file_body> out{req.base()};
    error_code open_ec;
    out.body().open(request.body_file.c_str(), beast::file_mode::scan, open_ec);
    // Throws Error itself rather than AttemptFailure, so send passes it straight to its caller
    // without a retry.
    if (open_ec)
      throw Error(Error::Kind::state, fmt::format("couldn't read {}: {}", request.body_file.string(), open_ec.message()));
    out.prepare_payload();
    return out;
  };

  // A pooled connection the server closed just as we took it fails at once. When the request
  // may be repeated, that failure is not counted as an attempt: the request goes out again on a
  // fresh connection. (Others fail as "lost": the server may have seen them.)
  bool may_repeat = request.repeat == Repeat::always ||
                    (request.repeat == Repeat::by_method && method_is_idempotent(request.method));
  for (int stale = 0;; ++stale) {
    // Leaves `pooled` empty, so a second pass opens a fresh connection with `reused` false. The
    // stale-connection repeat can therefore happen only once per attempt.
    auto conn = std::move(pooled);
    bool reused = conn != nullptr;
    if (!conn) conn = co_await open_connection(*impl_, config_, strand, request.url, deadline);

    auto& lowest = conn->lowest();
    // Replaces the shorter connect deadline, or the "never" a pooled connection came with, by the
    // deadline of the whole attempt.
    lowest.expires_at(deadline);
    // (g++ 12 miscompiles co_await inside ?:, hence the plain if/else.)
    error_code ec;
    if (from_file) {
      auto streamed = file_request();
      if (conn->tls) {
        ec = co_await write_request(*conn->tls, streamed);
      } else {
        ec = co_await write_request(*conn->plain, streamed);
      }
    } else if (conn->tls) {
      ec = co_await write_request(*conn->tls, req);
    } else {
      ec = co_await write_request(*conn->plain, req);
    }
    if (ec == net::error::operation_aborted) throw_cancelled();
    if (ec) {
      if (reused && may_repeat && is_stale_connection_error(ec)) continue;
      if (ec == beast::error::timeout) {
        fail(AttemptOutcome::Kind::timed_out, Error::Kind::timeout, fmt::format("the request to {} timed out", origin));
      }
      fail(AttemptOutcome::Kind::lost, Error::Kind::network,
           fmt::format("the connection to {} was lost: {}", origin, ec.message()));
    }

    http::response_parser<GatheredStringBody> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(request.body_limit.value_or(config_.body_limit));
    // An answer to HEAD may declare a length but carries no body; without this the parser would
    // wait for bytes that never come.
    if (request.method == Method::head) parser.skip(true);
    if (conn->tls) {
      ec = co_await read_response(*conn->tls, conn->buffer, parser);
    } else {
      ec = co_await read_response(*conn->plain, conn->buffer, parser);
    }
    if (ec == net::error::operation_aborted) throw_cancelled();
    if (ec) {
      // Once any byte of an answer has arrived, the server has dealt with this request, so the
      // failure is no longer taken for a stale connection and counts as an attempt.
      if (reused && may_repeat && !parser.got_some() && is_stale_connection_error(ec)) continue;
      if (ec == beast::error::timeout) {
        fail(AttemptOutcome::Kind::timed_out, Error::Kind::timeout, fmt::format("the request to {} timed out", origin));
      }
      if (ec == http::error::body_limit) {
        fail(AttemptOutcome::Kind::malformed, Error::Kind::protocol,
             fmt::format("the answer from {} is larger than the limit of {} bytes", origin,
                         request.body_limit.value_or(config_.body_limit)));
      }
      // Parser errors share one category. Apart from the two that mean the stream ended too early,
      // they show an answer that breaks HTTP, which is not retried; an answer cut off halfway
      // falls through to "lost" and may be.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        fail(AttemptOutcome::Kind::malformed, Error::Kind::protocol,
             fmt::format("the answer from {} is not valid HTTP: {}", origin, ec.message()));
      }
      fail(AttemptOutcome::Kind::lost, Error::Kind::network,
           fmt::format("the connection to {} was lost: {}", origin, ec.message()));
    }

    auto& res = parser.get();
    HttpResponse response;
    response.status = res.result_int();
    for (const auto& field : res) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(res.body());
    // Written through the reference for send, which reads it after the answer to decide on a
    // retry. Any HTTP status counts as answered here, 500 included.
    outcome.kind = AttemptOutcome::Kind::answered;
    outcome.status = response.status;
    // A connection the server wants closed is not pooled; it closes when `conn` goes out of scope.
    // For a kept one the deadline is cleared, so that it does not follow the connection into the
    // pool.
    if (res.keep_alive()) {
      lowest.expires_never();
      give_back(*impl_, std::move(conn), config_.max_idle_per_origin);
    }
    co_return response;
  }
}

net::awaitable<HttpResponse> HttpClient::send_once(const HttpRequest& request, AttemptOutcome& outcome) {
  auto conn = take_idle(*impl_, request.url.origin(), config_.idle_timeout);
  // The strand is copied before `conn` is moved into exchange. A pooled connection must go on
  // using its own strand, because its stream was built on it.
  auto strand = conn ? conn->strand : net::make_strand(executor_);
  // The exchange runs on the connection's strand. Asio forwards a cancellation into it by posting
  // a callback that points into the caller's cancellation slot, which the caller's next wait
  // reuses: a request cancelled just as it ended would call into freed memory. The caller's
  // cancellation goes through a signal that every forwarded callback shares instead.
  auto forwarded = std::make_shared<net::cancellation_signal>();
  net::cancellation_slot caller = (co_await net::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([forwarded, strand](net::cancellation_type type) {
      // A cancellation may come from another thread, and a signal must not be emitted while its
      // slot is in use, so the emit runs on the exchange's strand. The captured pointer keeps the
      // signal alive until then.
      net::dispatch(strand, [forwarded, type] { forwarded->emit(type); });
    });
  }
  // Takes the handler out of the caller's slot on return and on exception alike, so a later
  // cancellation does not reach this finished exchange.
  struct Release {
    net::cancellation_slot slot;
    ~Release() {
      if (slot.is_connected()) slot.clear();
    }
  } release{caller};
  // exchange takes request and outcome by reference. Both live in send's frame, which stays
  // suspended until the exchange has ended.
  co_return co_await net::co_spawn(strand, exchange(*impl_, config_, strand, std::move(conn), request, outcome),
                                   net::bind_cancellation_slot(forwarded->slot(), net::use_awaitable));
}

// Runs attempts until retry_delay gives no further wait, then returns the last answer or throws
// the last error. An error status such as 404 is a normal return; only a request without a usable
// answer throws. After each attempt either `response` or `error` is set, since other exceptions
// leave the loop.
net::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  auto self = shared_from_this();  // pooled connections must outlive the request
  bool may_repeat = request.repeat == Repeat::always ||
                    (request.repeat == Repeat::by_method && method_is_idempotent(request.method));
  for (int attempt = 0;; ++attempt) {
    AttemptOutcome outcome;
    std::optional<HttpResponse> response;
    std::optional<Error> error;
    try {
      response = co_await send_once(request, outcome);
    } catch (AttemptFailure& failure) {
      outcome.kind = failure.kind;
      error = std::move(failure.error);
    }
    if (response && response->status == 429) {
      // A 429 can give its wait in the header and in the JSON body. The body is read second, so a
      // retry_after_ms that parses overrides the header.
      if (auto header = response->header("Retry-After")) outcome.retry_after = parse_retry_after_header(*header);
      auto parsed = parse_network_json(response->body);
      if (parsed.is_object() && parsed.contains("retry_after_ms")) {
        if (auto ms = parse_retry_after_ms(parsed["retry_after_ms"])) outcome.retry_after = ms;
      }
    }
    // Works on a copy, so the request's own retry limit does not change the client's policy for
    // others.
    auto policy = config_.retry;
    if (request.max_retries) policy.max_retries = *request.max_retries;
    auto delay = retry_delay(policy, attempt, outcome, may_repeat);
    if (!delay) {
      if (response) {
        // The target is logged only up to the "?", which keeps query values out of the log;
        // without a "?" find returns npos and the whole target is shown.
        VLOG_DEBUG(kLog, "{} {}{} -> {}", http::to_string(request.method), request.url.origin(),
                   request.target.substr(0, request.target.find('?')), response->status);
        co_return std::move(*response);
      }
      VLOG_DEBUG(kLog, "{} {}{} failed: {}", http::to_string(request.method), request.url.origin(),
                 request.target.substr(0, request.target.find('?')), error->what());
      throw std::move(*error);
    }
    VLOG_DEBUG(kLog, "{} {}{}: retrying in {} ms ({})", http::to_string(request.method), request.url.origin(),
               request.target.substr(0, request.target.find('?')), delay->count(),
               response ? fmt::format("HTTP {}", response->status) : std::string(error->what()));
    net::steady_timer timer(co_await net::this_coro::executor, *delay);
    auto [ec] = co_await timer.async_wait(use_tuple);
    // The wait fails only when it is cancelled, so a caller can also stop a request during the
    // pause between attempts.
    if (ec) throw_cancelled();
  }
}

}  // namespace matrix::core
