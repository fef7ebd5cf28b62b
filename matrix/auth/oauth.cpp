/*
 * Builds and reads the messages of a browser sign-in: random values, the authorization URL, the
 * redirect's query and the token answers. The plain functions do the encoding and checking, and
 * the coroutines wrap them around one POST each. Requests are built by request_to(), and a
 * non-success response becomes an Error through oauth_refusal(). Steps depend on each other: the
 * code exchange needs the verifier behind the URL's challenge and the same redirect URI.
 */
#include "matrix/auth/oauth.hpp"

#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/primitives.hpp"

#include <fmt/format.h>

namespace matrix::auth {

namespace net = boost::asio;
using core::json;

namespace {

constexpr std::string_view kApiScope = "urn:matrix:org.matrix.msc2967.client:api:*";
constexpr std::string_view kDeviceScopePrefix = "urn:matrix:org.matrix.msc2967.client:device:";

// 32 bytes are 256 bits, which at 6 bits a character make 43 characters, the shortest verifier
// PKCE allows.
std::string random_base64url(crypto::RandomSource& random, std::size_t bytes) {
  Bytes raw(bytes);
  random.fill(raw);
  return crypto::base64url_encode(raw);
}

// An OAuth endpoint's refusal: {"error": "...", "error_description": "..."}.
Error oauth_refusal(const core::HttpResponse& response, std::string_view what) {
  // A failing or overloaded server has not refused anything: keep its status so callers can
  // tell that from a refusal and try again later.
  if (response.status >= 500 || response.status == 429) return Error::from_response(response.status, response.body);
  auto body = core::parse_network_json(response.body);
  std::optional<std::string> code, description;
  if (body.is_object()) {
    code = core::get_string(body, "error");
    description = core::get_string(body, "error_description");
  }
  // A description is used only together with a code: "No access" with access_denied reads "No
  // access (access_denied)". Without a code the message falls back to the HTTP status, even if
  // there is a description.
  std::string message;
  if (description && code) message = fmt::format("{} ({})", *description, *code);
  else if (code) message = fmt::format("the authorization server refused {} ({})", what, *code);
  else message = fmt::format("the authorization server refused {} (HTTP {})", what, response.status);
  return Error(Error::Kind::server, std::move(message));
}

// An endpoint with path /token and query x=1 gives the target "/token?x=1"; an empty path becomes
// "/". The target has to be built before url is moved into the request.
core::HttpRequest request_to(std::string_view endpoint, std::string body, std::string content_type) {
  auto url = core::Url::parse(endpoint);
  core::HttpRequest request;
  request.method = core::Method::post;
  request.target = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) request.target += "?" + url.query;
  request.url = std::move(url);
  request.headers.emplace_back("Accept", "application/json");
  request.body = std::move(body);
  request.content_type = std::move(content_type);
  // Codes, refresh tokens and registrations are spent or made by the first request that arrives.
  request.repeat = core::Repeat::never;
  return request;
}

// The endpoint, fields and label are taken by value so that they live in the coroutine across the
// send; http is a reference and has to outlive the call.
net::awaitable<json> post_form(core::HttpClient& http, std::string endpoint, core::Query fields, std::string what) {
  auto request = request_to(endpoint, form_encode(fields), "application/x-www-form-urlencoded");
  auto response = co_await http.send(std::move(request));
  if (!response.ok()) throw oauth_refusal(response, what);
  co_return core::parse_json_object(response.body, fmt::format("the answer to {}", what));
}

}  // namespace

std::string registration_document(const ClientRegistration& registration) {
  // The client URI must be a URL; parsing it is the check.
  (void)core::Url::parse(registration.client_uri);
  // ordered_json writes keys in the order they are inserted, where plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json doc;
  doc["redirect_uris"] = {registration.redirect_uri};
  doc["token_endpoint_auth_method"] = "none";
  doc["grant_types"] = {"authorization_code", "refresh_token"};
  doc["response_types"] = {"code"};
  doc["application_type"] = "native";
  doc["client_uri"] = registration.client_uri;
  doc["client_name"] = registration.client_name;
  return doc.dump();
}

// Hashes the verifier's characters, not the 32 bytes they encode, because the server hashes the
// text it receives as code_verifier.
std::string pkce_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(crypto::as_bytes(verifier));
  return crypto::base64url_encode(ByteView(digest.data(), digest.size()));
}

Pkce make_pkce(crypto::RandomSource& random) {
  Pkce pkce;
  pkce.verifier = random_base64url(random, 32);
  pkce.challenge = pkce_challenge(pkce.verifier);
  return pkce;
}

std::string make_state(crypto::RandomSource& random) { return random_base64url(random, 32); }

std::string make_device_id(crypto::RandomSource& random) {
  std::uint8_t bytes[10];
  random.fill(bytes);
  std::string id;
  // 256 is not a multiple of 26; rejecting the top values keeps every letter equally likely.
  for (std::uint8_t b : bytes) {
    while (b >= 26 * 9) random.fill(std::span<std::uint8_t>(&b, 1));
    // Here b is at most 233, so each letter has nine byte values: 0 gives A, 27 gives B and 233
    // gives Z.
    id.push_back(static_cast<char>('A' + b % 26));
  }
  return id;
}

std::string matrix_scope(std::string_view device_id) {
  return fmt::format("{} {}{}", kApiScope, kDeviceScopePrefix, device_id);
}

// Encoding names and values keeps a "&" or "=" inside them from being read as a separator. No
// fields give an empty string.
std::string form_encode(const core::Query& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += core::percent_encode(name);
    out += '=';
    out += core::percent_encode(value);
  }
  return out;
}

std::string authorization_url(const AuthorizationUrlParams& p) {
  auto url = core::Url::parse(p.authorization_endpoint);
  std::string query = form_encode({
      {"response_type", "code"},
      {"response_mode", "query"},
      {"client_id", p.client_id},
      {"redirect_uri", p.redirect_uri},
      {"scope", p.scope},
      {"state", p.state},
      {"code_challenge", p.code_challenge},
      {"code_challenge_method", "S256"},
  });
  // A query the endpoint already has is kept and comes first: "a=1" becomes
  // "a=1&response_type=code" and so on.
  url.query = url.query.empty() ? query : url.query + "&" + query;
  return url.str();
}

// Goes through the pairs from left to right and returns the first match, so "state=a&state=b"
// gives "a". Names are decoded before they are compared. A name without "=" counts as present with
// an empty value, which differs from nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // Moves past the pair before anything is decoded, so neither continue below can loop on the
    // same pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    try {
      if (core::percent_decode(key, true) != name) continue;
      return core::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    } catch (const Error&) {
      continue;  // a malformed pair is not the one asked for
    }
  }
  return std::nullopt;
}

// With state S expected, "error=access_denied&state=S" throws "the sign-in was not completed
// (access_denied)". An error the server reports has Kind::server, while a wrong state or a missing
// or empty code has Kind::protocol, so a caller can tell a refusal from an unusable redirect.
std::string authorization_code_from_redirect(std::string_view query, std::string_view expected_state) {
  // The state comes first: an answer that does not carry this sign-in's state is not the
  // server's, whatever else it says.
  auto state = query_value(query, "state");
  if (!state || *state != expected_state) {
    throw Error(Error::Kind::protocol, "the browser returned an answer that does not belong to this sign-in (wrong state)");
  }
  if (auto error = query_value(query, "error")) {
    auto description = query_value(query, "error_description");
    if (description && !description->empty()) throw Error(Error::Kind::server, fmt::format("{} ({})", *description, *error));
    throw Error(Error::Kind::server, fmt::format("the sign-in was not completed ({})", *error));
  }
  auto code = query_value(query, "code");
  if (!code || code->empty()) throw Error(Error::Kind::protocol, "the browser returned no authorization code");
  return *code;
}

OAuthTokens parse_token_response(const json& answer) {
  OAuthTokens tokens;
  tokens.access_token = core::require_string(answer, "access_token", "the token answer");
  tokens.refresh_token = core::get_string(answer, "refresh_token");
  // An absent or negative lifetime leaves expires_in unset; zero is kept.
  if (auto seconds = core::get_int(answer, "expires_in"); seconds && *seconds >= 0)
    tokens.expires_in = std::chrono::seconds(*seconds);
  return tokens;
}

// The body is JSON, so this does not go through post_form(). A missing endpoint is reported before
// any request is made.
net::awaitable<std::string> register_client(core::HttpClient& http, const OAuthMetadata& metadata, std::string document) {
  if (metadata.registration_endpoint.empty())
    throw Error(Error::Kind::protocol, "the authorization server does not offer client registration");
  auto request = request_to(metadata.registration_endpoint, std::move(document), "application/json");
  auto response = co_await http.send(std::move(request));
  if (!response.ok()) throw oauth_refusal(response, "the client registration");
  auto answer = core::parse_json_object(response.body, "the answer to the client registration");
  co_return core::require_string(answer, "client_id", "the client registration answer");
}

net::awaitable<OAuthTokens> exchange_code(core::HttpClient& http, const OAuthMetadata& metadata, std::string client_id,
                                          std::string code, std::string redirect_uri, std::string verifier) {
  // The server compares redirect_uri with the one in the authorization URL and recomputes the
  // challenge from code_verifier; a mismatch in either makes it refuse.
  core::Query fields{{"grant_type", "authorization_code"},
                     {"code", std::move(code)},
                     {"redirect_uri", std::move(redirect_uri)},
                     {"client_id", std::move(client_id)},
                     {"code_verifier", std::move(verifier)}};
  auto answer = co_await post_form(http, metadata.token_endpoint, std::move(fields), "the code exchange");
  co_return parse_token_response(answer);
}

// When the answer has no refresh token the result holds nullopt, not the token passed in, so a
// caller that goes on using the old one has to keep its own copy.
net::awaitable<OAuthTokens> refresh_oauth_tokens(core::HttpClient& http, const OAuthMetadata& metadata,
                                                 std::string client_id, std::string refresh_token) {
  core::Query fields{{"grant_type", "refresh_token"},
                     {"refresh_token", std::move(refresh_token)},
                     {"client_id", std::move(client_id)}};
  auto answer = co_await post_form(http, metadata.token_endpoint, std::move(fields), "the token refresh");
  co_return parse_token_response(answer);
}

net::awaitable<void> revoke_token(core::HttpClient& http, const OAuthMetadata& metadata, std::string client_id,
                                  std::string token, std::string token_type_hint) {
  if (metadata.revocation_endpoint.empty())
    throw Error(Error::Kind::protocol, "the authorization server does not offer token revocation");
  core::Query fields{{"token", std::move(token)},
                     {"token_type_hint", std::move(token_type_hint)},
                     {"client_id", std::move(client_id)}};
  // post_form() would demand a JSON object in the answer; a revocation is judged by its status
  // alone.
  auto request = request_to(metadata.revocation_endpoint, form_encode(fields), "application/x-www-form-urlencoded");
  auto response = co_await http.send(std::move(request));
  if (!response.ok()) throw oauth_refusal(response, "the token revocation");
}

}  // namespace matrix::auth
