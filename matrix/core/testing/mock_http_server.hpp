/*
 * Answers HTTP requests on a local port from a thread of its own, so a test can drive a client
 * against scripted replies. The constructor binds, listens and queues the accept loop; an accepted
 * connection then runs as its own coroutine on that one thread. A parsed request is first recorded
 * and then passed to the handler, whose MockReply decides what is sent and whether the connection
 * lives on. The request list is shared with the test thread under a mutex, and the connection
 * count is atomic. The run helpers at the end drive a test's own coroutine on an io_context that
 * the test supplies.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for tests of faults a real homeserver cannot be made to show:
// a 500 before a success, a 429 with retry_after_ms, a slow answer, a malformed answer, a dropped
// connection. Each request is handed to a handler that picks the reply. Header-only and used
// only by tests; everything real is tested against the real homeserver.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace matrix::testing {

struct MockRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct MockReply {
  enum class Action {
    reply,  // an HTTP answer
    drop,   // close the connection without answering
    raw,    // write `raw` as it stands, then close
  };
  Action action = Action::reply;
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited out before the action is looked at, so a drop or a raw answer can come late too.
  std::chrono::milliseconds delay{0};
  bool close_after = false;  // answer with keep-alive, then close the connection anyway
  bool chunked = false;      // the body without a length, in chunks, as a server streams it
  std::string raw;

  static MockReply json(unsigned status, std::string body) {
    MockReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static MockReply dropped() {
    MockReply r;
    r.action = Action::drop;
    return r;
  }
  static MockReply garbage(std::string bytes) {
    MockReply r;
    r.action = Action::raw;
    r.raw = std::move(bytes);
    return r;
  }
};

// The handler is called on the server's thread with no lock held, so it may call requests(), but
// state it shares with the test needs its own protection. While it blocks, no other connection
// advances. The TLS context is kept as a plain pointer and must outlive the server.
class MockHttpServer {
 public:
  using Handler = std::function<MockReply(const MockRequest&)>;

  // With `tls` the server speaks https using that context (certificate already loaded).
  explicit MockHttpServer(Handler handler, boost::asio::ssl::context* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls), acceptor_(io_) {
    namespace net = boost::asio;
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; the
    // chosen number is read back below.
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once on a context that has no
    // work.
    net::co_spawn(io_, accept_loop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~MockHttpServer() {
    // Sessions still waiting are abandoned, not finished. The join has to come before the members
    // go away, since the thread uses them.
    io_.stop();
    thread_.join();
  }

  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // Returns a copy, so the caller can inspect it while the server goes on recording.
  std::vector<MockRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop() {
    namespace net = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      // Counted on accept, before any TLS handshake, so a client that rejects the certificate
      // still adds one, although it leaves no recorded request.
      ++connections_;
      if (tls_) {
        net::co_spawn(io_, tls_session(std::move(socket)), net::detached);
      } else {
        net::co_spawn(io_, session(boost::beast::tcp_stream(std::move(socket))), net::detached);
      }
    }
  }

  boost::asio::awaitable<void> tls_session(boost::asio::ip::tcp::socket socket) {
    namespace net = boost::asio;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(boost::beast::tcp_stream(std::move(socket)), *tls_);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await session(std::move(stream));
  }

  // Serves one connection, request after request, until a read fails or a reply ends it. As a
  // template it works the same over a plain TCP stream and a TLS stream.
  template <typename Stream>
  boost::asio::awaitable<void> session(Stream stream) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto tuple = net::as_tuple(net::use_awaitable);
    // Lives across the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [read_ec, n] = co_await http::async_read(stream, buffer, req, tuple);
      if (read_ec) co_return;
      MockRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // A field that is sent more than once keeps its last value.
        recorded.headers[name] = std::string(field.value());
      }
      recorded.body = req.body();
      {
        // Recorded before the handler runs, so requests whose reply is a drop or is delayed are
        // listed too. The lock ends with this block and is not held while waiting.
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
      }
      MockReply reply = handler_(recorded);
      if (reply.delay.count() > 0) {
        // Suspends only this coroutine; other connections are still served during the delay.
        net::steady_timer timer(io_, reply.delay);
        co_await timer.async_wait(tuple);
      }
      // Under TLS this is the TCP socket below the encryption, so the closes below cut the
      // connection without a TLS goodbye.
      auto& socket = boost::beast::get_lowest_layer(stream).socket();
      if (reply.action == MockReply::Action::drop) {
        boost::system::error_code ignored;
        socket.shutdown(net::socket_base::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      if (reply.action == MockReply::Action::raw) {
        // Goes through the stream, so under TLS the bytes are still encrypted; only the HTTP layer
        // is bypassed.
        co_await net::async_write(stream, net::buffer(reply.raw), tuple);
        boost::system::error_code ignored;
        socket.shutdown(net::socket_base::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.content_type);
      // Applied after the content type, so a Content-Type given in the headers replaces the
      // default.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      // Mirrors the request even when close_after is set: the client is told it may reuse a
      // connection that is then closed on it.
      res.keep_alive(req.keep_alive());
      if (reply.chunked)
        res.chunked(true);
      else
        res.prepare_payload();
      auto [write_ec, m] = co_await http::async_write(stream, res, tuple);
      if (write_ec || reply.close_after || !req.keep_alive()) {
        boost::system::error_code ignored;
        socket.shutdown(net::socket_base::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  Handler handler_;
  boost::asio::ssl::context* tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<MockRequest> requests_;
  std::atomic<int> connections_{0};
};

// Runs an awaitable to completion on `io` and returns its result (or throws).
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  // The locals are captured by reference, which holds because io.run() below ends before this
  // function returns. The value is kept only on success.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  // A context that ran out of work earlier stays stopped, and run() would return without starting
  // the task. run() also waits for whatever else is pending on this context.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Separate overload because the completion handler of a void task receives no value.
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace matrix::testing
