#pragma once
// Browser sign-in: the homeserver's OAuth 2.0 authorization in the user's default browser, with
// the redirect to a short-lived listener on the loopback interface.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "src/core/session.hpp"
#include "src/lib/commands.hpp"

namespace velto {

struct Engine;

// How long the browser has to come back, counted from the moment it was opened.
inline constexpr std::chrono::seconds kBrowserSignInDeadline{600};

// New account store, client registration, the browser, the code exchange, the stored session
// (with the OAuth client id) and the session start. Fails "Timed out waiting for the browser
// sign-in" or "Sign-in was cancelled" when the browser does not come back.
boost::asio::awaitable<AccountProfile> browser_sign_in(std::shared_ptr<Engine> engine, std::string server,
                                                       std::chrono::steady_clock::duration deadline);

boost::asio::awaitable<std::string> cmd_login_oauth(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
