/*
 * Builds the password login and token refresh requests and turns their JSON answers into typed
 * results. Both post once through call_api and pass its errors on to the caller. Fields that a
 * caller must have are required, so an incomplete answer throws instead of giving a half-filled
 * result.
 */
#include "matrix/auth/login.hpp"

#include "matrix/core/api.hpp"

#include <fmt/format.h>

namespace matrix::auth {

namespace net = boost::asio;
using core::json;

net::awaitable<Session> login_with_password(core::HttpClient& http, const core::Url& homeserver,
                                            const PasswordLogin& login) {
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "login"};
  // A login makes a device; it is sent once.
  request.repeat = core::Repeat::never;
  json body = {
      {"type", "m.login.password"},
      {"identifier", {{"type", "m.id.user"}, {"user", login.user}}},
      {"password", login.password},
  };
  // Unset options are left out of the body, not sent as empty values.
  if (!login.initial_device_display_name.empty()) body["initial_device_display_name"] = login.initial_device_display_name;
  // Naming a device asks the server to sign in as that device.
  if (login.device_id) body["device_id"] = *login.device_id;
  if (login.request_refresh_token) body["refresh_token"] = true;
  request.body = std::move(body);

  auto answer = co_await core::call_api(http, homeserver, request);
  constexpr std::string_view what = "the login answer";
  Session session{
      .user_id = UserId::parse(core::require_string(answer, "user_id", what)),
      .device_id = DeviceId::parse(core::require_string(answer, "device_id", what)),
      .access_token = core::require_string(answer, "access_token", what),
      .refresh_token = core::get_string(answer, "refresh_token"),
  };
  co_return session;
}

net::awaitable<RefreshedTokens> refresh_access_token(core::HttpClient& http, const core::Url& homeserver,
                                                     const std::string& refresh_token) {
  core::ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "refresh"};
  // A rotated refresh token is spent by the first use; repeating cannot help.
  request.repeat = core::Repeat::never;
  request.body = json{{"refresh_token", refresh_token}};
  auto answer = co_await core::call_api(http, homeserver, request);
  RefreshedTokens tokens;
  tokens.access_token = core::require_string(answer, "access_token", "the refresh answer");
  // Unset means the answer brought no replacement for the token that was sent.
  tokens.refresh_token = core::get_string(answer, "refresh_token");
  // An answer of 60000 gives one minute; without the field the lifetime stays unknown, which is
  // different from zero.
  if (auto ms = core::get_int(answer, "expires_in_ms")) tokens.expires_in = std::chrono::milliseconds(*ms);
  co_return tokens;
}

}  // namespace matrix::auth
