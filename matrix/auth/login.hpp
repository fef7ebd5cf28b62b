#pragma once
// The requests that create, renew and end a session with a user name and password.
#include "matrix/auth/session.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace matrix::auth {

struct PasswordLogin {
  std::string user;      // a localpart or a full user id, sent as an "m.id.user" identifier
  std::string password;  // sent as given
  std::string initial_device_display_name;
  std::optional<std::string> device_id;  // none: the server makes a new device
  bool request_refresh_token = false;
};

// POST /_matrix/client/v3/login with m.login.password. A refusal throws the server's error
// (for example "Invalid username or password").
boost::asio::awaitable<Session> login_with_password(core::HttpClient& http, const core::Url& homeserver,
                                                    const PasswordLogin& login);

struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;  // a new one when the server rotates them
  std::optional<std::chrono::milliseconds> expires_in;
};

// POST /_matrix/client/v3/refresh.
boost::asio::awaitable<RefreshedTokens> refresh_access_token(core::HttpClient& http, const core::Url& homeserver,
                                                             const std::string& refresh_token);

}  // namespace matrix::auth
