/*
 * Runs a small HTTP server on a local address that receives the browser's sign-in redirect.
 * start() binds a port and spawns accept_loop, which serves each connection in its own coroutine.
 * The first redirect's query goes to next_redirect(), and the browser's request stays open until
 * answer() or stop() settles which page it gets. Listener, loop and connections share one State,
 * whose mutex guards the handover and whose strand runs the socket work.
 */
#include "matrix/auth/loopback.hpp"

#include "matrix/auth/oauth.hpp"
#include "matrix/core/error.hpp"
#include "runtime/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <random>

namespace matrix::auth {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

const std::string_view loopback_success_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velto</title>\n"
    "<style>body{font-family:system-ui,sans-serif;background:#0b0b0c;color:#eee;display:grid;place-items:center;"
    "height:100vh;margin:0}\n"
    ".c{text-align:center}h1{font-size:28px;margin:0 0 8px}p{color:#aaa}</style></head>\n"
    "<body><div class=\"c\"><h1>\xF0\x9F\x90\xBE You're signed in</h1><p>You can close this tab and return to "
    "Velto.</p></div></body></html>";

const std::string_view loopback_failure_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velto</title>\n"
    "<style>body{font-family:system-ui,sans-serif;background:#0b0b0c;color:#eee;display:grid;place-items:center;"
    "height:100vh;margin:0}\n"
    ".c{text-align:center}h1{font-size:28px;margin:0 0 8px}p{color:#aaa}</style></head>\n"
    "<body><div class=\"c\"><h1>Sign-in failed</h1><p>You can close this tab and return to Velto to try "
    "again.</p></div></body></html>";

// For example, "/?code=a&state=b#x" is a redirect with the query "code=a&state=b", while
// "/favicon.ico" has no query and is ignored.
LoopbackDecision decide_loopback_request(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return {LoopbackDecision::Kind::method_not_allowed, {}};
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {LoopbackDecision::Kind::ignored, {}};
  std::string query(target.substr(mark + 1));
  if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  // One of the names is enough. A refusal that carries just "error" is therefore handed over too,
  // and the sign-in can end at once instead of waiting on.
  for (auto name : {"code", "state", "error"}) {
    if (query_value(query, name)) return {LoopbackDecision::Kind::redirect, std::move(query)};
  }
  return {LoopbackDecision::Kind::ignored, {}};
}

// Held through shared_ptr by the listener and by every running coroutine, so it outlives a
// destroyed listener. The mutex guards the fields below it, because the listener's methods may be
// called from outside the strand.
struct LoopbackListener::State : std::enable_shared_from_this<LoopbackListener::State> {
  explicit State(net::any_io_executor executor) : strand(net::make_strand(executor)), acceptor(strand) {}

  net::strand<net::any_io_executor> strand;
  tcp::acceptor acceptor;  // used on the strand only

  std::mutex mutex;
  std::optional<std::string> redirect;  // the query handed over, until next_redirect() takes it
  bool delivered = false;               // a redirect was already handed over
  std::optional<bool> outcome;          // set by answer()
  bool stopped = false;
  runtime::WakeNotifier arrived;
  std::vector<std::shared_ptr<runtime::WakeNotifier>> held;  // redirect requests waiting for the outcome

  void finish(std::optional<bool> result, bool stop) {
    std::vector<std::shared_ptr<runtime::WakeNotifier>> waiting;
    {
      std::lock_guard lock(mutex);
      // The first outcome wins: answer(true) followed by answer(false) stays true. The test is
      // whether a result was given, so false counts as one, and stop() passes none.
      if (result && !outcome) outcome = result;
      if (stop) stopped = true;
      // The waiters are copied so that they can be notified without the lock, which they take
      // themselves once they wake.
      waiting = held;
    }
    for (auto& w : waiting) w->notify();
    if (stop) {
      arrived.notify();
      // The posted close keeps the state alive: the listener may be gone by the time it runs.
      net::post(strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        // Closing makes the pending accept complete with an error, and that ends accept_loop.
        self->acceptor.close(ignored);
      });
    }
  }
};

namespace {

// Bounds how long a connection that sends no full request can occupy a coroutine.
constexpr auto kReadLimit = std::chrono::seconds(30);

net::awaitable<void> write_page(boost::beast::tcp_stream& stream, http::status status, bool head,
                                std::string_view page) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  if (!head) res.body() = std::string(page);
  res.prepare_payload();
  // A HEAD answer has no body but reports the length that GET would send. This has to follow
  // prepare_payload(), which sets the length from the empty body.
  if (head) res.content_length(page.size());
  http::response_serializer<http::string_body> serializer(res);
  // Splitting lets the serializer stop after the header, which is all that a HEAD answer sends.
  if (head) serializer.split(true);
  if (head) {
    // as_tuple returns write errors as values. They are dropped here, since a browser that has
    // gone away must not disturb the sign-in.
    co_await http::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
  } else {
    co_await http::async_write(stream, serializer, net::as_tuple(net::use_awaitable));
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

net::awaitable<void> serve_connection(std::shared_ptr<LoopbackListener::State> state, tcp::socket socket) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  stream.expires_after(kReadLimit);
  auto [ec, n] = co_await http::async_read(stream, buffer, req, net::as_tuple(net::use_awaitable));
  // A timeout, a malformed request or a closed connection ends here without an answer.
  if (ec) co_return;
  // The deadline would still apply to the page written later, and the user may need longer than 30
  // seconds to finish.
  stream.expires_never();
  const bool head = req.method() == http::verb::head;
  auto decision = decide_loopback_request(req.method_string(), req.target());
  if (decision.kind == LoopbackDecision::Kind::method_not_allowed) {
    co_await write_page(stream, http::status::method_not_allowed, head, "");
    co_return;
  }
  if (decision.kind == LoopbackDecision::Kind::ignored) {
    co_await write_page(stream, http::status::not_found, head, "");
    co_return;
  }

  auto woken = std::make_shared<runtime::WakeNotifier>();
  {
    std::lock_guard lock(state->mutex);
    // The waiter is registered before the outcome is first checked, under the lock that finish()
    // takes. Either finish() finds it in the list, or the loop below finds the outcome already
    // set.
    state->held.push_back(woken);
    // A repeated redirect, such as a page reload, doesn't replace the first query. It still waits
    // for the same outcome and gets the same page.
    if (!state->delivered && !state->stopped) {
      state->delivered = true;
      state->redirect = std::move(decision.query);
    }
  }
  // This also runs when nothing new was stored; next_redirect() checks the state again after each
  // wake.
  state->arrived.notify();
  // The browser waits until the sign-in has decided; the page then tells the truth.
  std::optional<bool> outcome;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->outcome || state->stopped) {
        outcome = state->outcome;
        break;
      }
    }
    co_await woken->wait();
  }
  // Stopping without an answer leaves the outcome empty, and the browser then gets the failure
  // page.
  const bool ok = outcome.value_or(false);
  co_await write_page(stream, http::status::ok, head, ok ? loopback_success_page : loopback_failure_page);
}

net::awaitable<void> accept_loop(std::shared_ptr<LoopbackListener::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;  // a connection that failed before it was accepted
    }
    // A separate coroutine for each connection keeps accepting possible while a redirect waits for
    // its outcome.
    net::co_spawn(state->strand, serve_connection(state, std::move(socket)), net::detached);
  }
}

std::string bind_error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::shared_ptr<LoopbackListener> LoopbackListener::start(net::any_io_executor executor, Options options) {
  auto state = std::make_shared<State>(executor);
  std::mt19937 rng(std::random_device{}());
  // The distribution includes both ends, hence the minus one: first_port 8000 and end_port 8003
  // draw 8000, 8001 or 8002.
  std::uniform_int_distribution<int> draw(options.first_port, options.end_port - 1);
  // This value is reported when no bind was attempted at all, for example with an empty address
  // list.
  boost::system::error_code last_error = net::error::address_in_use;
  std::optional<tcp::endpoint> bound;
  for (int attempt = 0; attempt < options.tries && !bound; ++attempt) {
    const auto port = options.next_port ? options.next_port() : static_cast<std::uint16_t>(draw(rng));
    // Every address is tried with the same port before another port is drawn, and the first
    // success ends both loops.
    for (const auto& text : options.addresses) {
      boost::system::error_code ec;
      auto address = net::ip::make_address(text, ec);
      if (ec) {
        last_error = ec;
        continue;
      }
      tcp::endpoint endpoint(address, port);
      tcp::acceptor& acceptor = state->acceptor;
      if (acceptor.is_open()) acceptor.close(ec);
      acceptor.open(endpoint.protocol(), ec);
      // The option has to be set between open and bind. Each step runs only if the one before
      // succeeded, so ec keeps the first failure.
      if (!ec && address.is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        last_error = ec;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        continue;
      }
      // Asking the socket gives the real port even when port 0 was requested and the system chose
      // one.
      bound = acceptor.local_endpoint();
      break;
    }
  }
  if (!bound) throw Error(Error::Kind::network, bind_error_text(last_error));

  std::shared_ptr<LoopbackListener> listener(new LoopbackListener());
  const auto& address = bound->address();
  listener->redirect_uri_ = address.is_v6() ? fmt::format("http://[{}]:{}/", address.to_string(), bound->port())
                                            : fmt::format("http://{}:{}/", address.to_string(), bound->port());
  listener->state_ = state;
  // The loop holds the State and not the listener, so dropping the last listener pointer still
  // runs the destructor, which stops the loop.
  net::co_spawn(state->strand, accept_loop(state), net::detached);
  return listener;
}

LoopbackListener::~LoopbackListener() { stop(); }

net::awaitable<std::optional<std::string>> LoopbackListener::next_redirect() {
  // This copy keeps the State alive while the coroutine is suspended, even if the listener is
  // destroyed meanwhile.
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // Checked before stopped, so a redirect that arrived before stop() is still returned. Taking
      // it empties the slot; as delivered stays true, a further call waits until stop().
      if (state->redirect) co_return std::exchange(state->redirect, std::nullopt);
      if (state->stopped) co_return std::nullopt;
    }
    co_await state->arrived.wait();
  }
}

// The listener keeps accepting afterwards, and a later redirect request gets its page without
// waiting.
void LoopbackListener::answer(bool signed_in) { state_->finish(signed_in, false); }

void LoopbackListener::stop() {
  // The pointer is still null if start() throws while building the URI and the destructor runs.
  // Calling stop() twice just posts a second close.
  if (state_) state_->finish(std::nullopt, true);
}

}  // namespace matrix::auth
