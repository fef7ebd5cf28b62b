#pragma once
// OAuth 2.0 sign-in as the Matrix client-server API profiles it: dynamic client registration
// (RFC 7591), the authorization-code grant with PKCE S256 (RFC 7636) and a state value, the
// code exchange and refresh at the token endpoint (RFC 6749) and token revocation (RFC 7009).
//
// The first half decides (documents, URLs, answers) and touches no network; the second half
// carries the requests to the authorization server's endpoints.
#include "matrix/auth/discovery.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/json.hpp"
#include "matrix/core/url.hpp"
#include "matrix/crypto/random.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace matrix::auth {

// What the client tells the server about itself when it registers.
struct ClientRegistration {
  std::string redirect_uri;  // the only redirect URI
  std::string client_uri;    // the client's web page
  std::string client_name;
};

// The registration document, as compact JSON text with its keys in this order: redirect_uris,
// token_endpoint_auth_method ("none": a native client has no secret), grant_types
// (authorization_code, refresh_token), response_types (code), application_type (native),
// client_uri, client_name. Throws matrix::Error (invalid) when client_uri is not an http(s) URL.
std::string registration_document(const ClientRegistration& registration);

// A PKCE pair: the verifier stays with the client, the S256 challenge goes into the URL.
struct Pkce {
  std::string verifier;   // 43 characters of URL-safe base64
  std::string challenge;  // base64url(SHA-256(verifier)), no padding
};
Pkce make_pkce(crypto::RandomSource& random);
std::string pkce_challenge(std::string_view verifier);

// 32 random bytes in URL-safe base64: the state value of one authorization.
std::string make_state(crypto::RandomSource& random);
// A new device id: 10 characters "A" to "Z".
std::string make_device_id(crypto::RandomSource& random);
// The scopes that give the token the client-server API for that device.
std::string matrix_scope(std::string_view device_id);

struct AuthorizationUrlParams {
  std::string authorization_endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string state;
  std::string code_challenge;
};
// The authorization endpoint with response_type=code, response_mode=query, the client, redirect
// URI, scope, state and the S256 challenge added to any query it already has.
std::string authorization_url(const AuthorizationUrlParams& params);

// The value of `name` in a form-encoded query ("a=1&b=x%20y"), decoded; nullopt when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// name=value pairs form-encoded and joined by "&".
std::string form_encode(const core::Query& fields);

// The authorization code from the redirect's query. Throws matrix::Error: the server's error
// (for example access_denied, with its description), a state that is not the expected one, or a
// redirect without a code.
std::string authorization_code_from_redirect(std::string_view query, std::string_view expected_state);

struct OAuthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::chrono::seconds> expires_in;
};
// The token endpoint's answer; throws matrix::Error (protocol) without an access token.
OAuthTokens parse_token_response(const core::json& answer);

// --- requests ---

// Registers the client at the registration endpoint and returns its client id.
boost::asio::awaitable<std::string> register_client(core::HttpClient& http, const OAuthMetadata& metadata,
                                                    std::string document);

// Redeems the authorization code with the PKCE verifier.
boost::asio::awaitable<OAuthTokens> exchange_code(core::HttpClient& http, const OAuthMetadata& metadata,
                                                  std::string client_id, std::string code, std::string redirect_uri,
                                                  std::string verifier);

// Renews the tokens with the refresh token. A rotating server sends a new refresh token; the old
// one is then spent.
boost::asio::awaitable<OAuthTokens> refresh_oauth_tokens(core::HttpClient& http, const OAuthMetadata& metadata,
                                                         std::string client_id, std::string refresh_token);

// Revokes a token ("access_token" or "refresh_token" as the hint). Throws when the server has no
// revocation endpoint or refuses.
boost::asio::awaitable<void> revoke_token(core::HttpClient& http, const OAuthMetadata& metadata,
                                          std::string client_id, std::string token, std::string token_type_hint);

}  // namespace matrix::auth
