#include "src/core/browser_sign_in.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <variant>

#include "matrix/auth/loopback.hpp"
#include "matrix/auth/oauth_login.hpp"
#include "matrix/client.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/args.hpp"
#include "src/lib/results.hpp"

namespace velto {

namespace {

constexpr const char* kClientName = "Velto";
constexpr const char* kClientUri = "https://velto.org/";

boost::asio::awaitable<void> refuse_when_signed_in(Engine& engine) {
  auto guard = co_await engine.session_lock.read();
  // A second account never starts beside the first (see login_password).
  if (engine.session) throw std::runtime_error("already signed in");
}

// The browser's redirect, or nothing when the listener stopped; throws when the deadline passes.
boost::asio::awaitable<std::optional<std::string>> wait_for_browser(matrix::auth::LoopbackListener& listener,
                                                                     std::chrono::steady_clock::duration deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await (listener.next_redirect() || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) throw std::runtime_error("Timed out waiting for the browser sign-in");
  co_return std::get<0>(std::move(first));
}

}  // namespace

boost::asio::awaitable<AccountProfile> browser_sign_in(std::shared_ptr<Engine> engine, std::string server,
                                                       std::chrono::steady_clock::duration deadline) {
  co_await refuse_when_signed_in(*engine);
  const std::string store_name = random_token();
  const std::string passphrase = random_token();
  auto client = co_await build_client(*engine, server, store_name, passphrase);

  auto listener = matrix::auth::LoopbackListener::start(runtime::worker());
  matrix::auth::ClientRegistration registration{listener->redirect_uri(), kClientUri, kClientName};
  auto authorization = co_await matrix::auth::prepare_oauth_login(client, std::move(registration));
  if (!engine->app) throw std::runtime_error("no shell to open the browser with");
  co_await shell::open_url(*engine->app, authorization.url);

  // The browser is not waited for under the sign-in lock: a second attempt, a restore or a
  // sign-out must not stand behind a browser tab the user may have closed.
  auto query = co_await wait_for_browser(*listener, deadline);
  if (!query) throw std::runtime_error("Sign-in was cancelled");

  try {
    auto sign_in = co_await sign_in_mutex().lock();
    co_await refuse_when_signed_in(*engine);
    co_await matrix::auth::finish_oauth_login(client, std::move(authorization), std::move(*query));
    auto client_id = client->oauth_client_id();
    co_await runtime::blocking([&] { persist_session(*engine, *client, client_id, store_name, passphrase); });
    auto profile = co_await start_session(*engine, client);
    listener->answer(true);
    co_return profile;
  } catch (...) {
    // The browser learns the outcome only now, so its page never claims a sign-in that failed.
    listener->answer(false);
    throw;
  }
}

boost::asio::awaitable<std::string> cmd_login_oauth(std::shared_ptr<Engine> engine, CommandCall call) {
  std::string server = read_string_arg(call.name, "server", call.payload);
  auto profile = co_await browser_sign_in(engine, std::move(server), kBrowserSignInDeadline);
  co_return result_json(account_profile_json(profile));
}

}  // namespace velto
