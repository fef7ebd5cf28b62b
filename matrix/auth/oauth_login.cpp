/*
 * Runs a browser sign-in in two halves around the redirect. The first registers the client, draws
 * the random values and the device id, and packs them with the URL into an OAuthAuthorization. The
 * caller hands that object back with the redirect's query; the second half checks the query
 * against it, redeems the code and gives the client its session.
 */
#include "matrix/auth/oauth_login.hpp"

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/crypto/random.hpp"
#include "runtime/log.hpp"

namespace matrix::auth {

namespace net = boost::asio;

namespace {
constexpr std::string_view kLog = "matrix::auth";
}

net::awaitable<OAuthAuthorization> prepare_oauth_login(std::shared_ptr<Client> client, ClientRegistration registration) {
  OAuthAuthorization auth;
  auth.redirect_uri = registration.redirect_uri;
  // Built before the first request, so an invalid client URI throws without any network traffic.
  auto document = registration_document(registration);
  auth.metadata = co_await client->oauth_metadata();
  auth.client_id = co_await register_client(client->http(), auth.metadata, std::move(document));

  auto& random = crypto::system_random();
  auto pkce = make_pkce(random);
  auth.verifier = std::move(pkce.verifier);
  auth.state = make_state(random);
  auth.device_id = make_device_id(random);
  AuthorizationUrlParams params{
      .authorization_endpoint = auth.metadata.authorization_endpoint,
      .client_id = auth.client_id,
      .redirect_uri = auth.redirect_uri,
      .scope = matrix_scope(auth.device_id),
      .state = auth.state,
      .code_challenge = std::move(pkce.challenge),
  };
  auth.url = authorization_url(params);
  co_return auth;
}

net::awaitable<Session> finish_oauth_login(std::shared_ptr<Client> client, OAuthAuthorization auth, std::string query) {
  // Checked before the exchange, because an authorization code can be redeemed only once.
  if (client->signed_in()) throw Error(Error::Kind::state, "the client is already signed in");
  auto code = authorization_code_from_redirect(query, auth.state);
  auto tokens = co_await exchange_code(client->http(), auth.metadata, auth.client_id, std::move(code),
                                       auth.redirect_uri, auth.verifier);

  // The token names no user: the homeserver says whose it is.
  core::ApiRequest whoami;
  whoami.path = {"_matrix", "client", "v3", "account", "whoami"};
  // The token is passed explicitly, since the client gets its session only further down.
  auto http_request = core::make_http_request(client->homeserver(), whoami, tokens.access_token);
  auto response = co_await client->http().send(std::move(http_request));
  auto answer = core::json_from_response(response, "GET /account/whoami");
  auto user_id = UserId::parse(core::require_string(answer, "user_id", "the whoami answer"));
  // The server's device id wins; the one requested in the scope serves when whoami names none.
  auto device = core::get_string(answer, "device_id").value_or(auth.device_id);

  Session session{
      .user_id = std::move(user_id),
      .device_id = DeviceId::parse(device),
      .access_token = std::move(tokens.access_token),
      .refresh_token = std::move(tokens.refresh_token),
  };
  // The client id goes along with the session because refreshing or revoking the tokens takes it
  // again.
  client->restore_oauth_session(session, auth.client_id);
  VLOG_INFO(kLog, "signed in through the browser as {} on device {}", session.user_id.str(), session.device_id.str());
  co_return session;
}

}  // namespace matrix::auth
