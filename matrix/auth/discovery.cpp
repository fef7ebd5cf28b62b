/*
 * Turns typed text into a checked homeserver URL and finds out which ways of signing in it offers.
 * probe_server first runs resolve_homeserver, whose last step is fetch_versions, and passes the
 * resulting base URL to the OAuth and login-type requests. Failures in the first stage reach the
 * caller, while Errors in the two later requests are logged and leave a flag false. No state is
 * kept between calls.
 */
#include "matrix/auth/discovery.hpp"

#include "matrix/core/api.hpp"
#include "matrix/core/ids.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

namespace matrix::auth {

namespace net = boost::asio;
using core::ApiRequest;
using core::json;
using core::Url;

namespace {

constexpr std::string_view kLog = "matrix::auth";
// Probes fail fast: a user waits for them on the sign-in screen.
constexpr int kProbeRetries = 1;

// The homeserver URL as a base for paths: without a trailing "/".
Url as_base(Url url) {
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.query.clear();
  return url;
}

}  // namespace

net::awaitable<std::vector<std::string>> fetch_versions(core::HttpClient& http, const Url& homeserver) {
  ApiRequest request;
  request.path = {"_matrix", "client", "versions"};
  request.max_retries = kProbeRetries;
  // The request goes through send() so that the status can be judged here: a bad one is reported
  // as "not a Matrix homeserver". Network errors pass through unchanged.
  auto response = co_await http.send(core::make_http_request(homeserver, request));
  if (!response.ok()) {
    throw Error(Error::Kind::protocol, fmt::format("{} is not a Matrix homeserver (HTTP {} from /_matrix/client/versions)",
                                                   homeserver.str(), response.status));
  }
  auto body = core::parse_network_json(response.body);
  if (!body.is_object() || !body.contains("versions") || !body["versions"].is_array()) {
    throw Error(Error::Kind::protocol, fmt::format("{} is not a Matrix homeserver", homeserver.str()));
  }
  std::vector<std::string> versions;
  for (const auto& v : body["versions"]) {
    // Entries that are not strings are skipped, so ["v1.11", 3] yields one version. An empty array
    // is accepted.
    if (v.is_string()) versions.push_back(v.get<std::string>());
  }
  co_return versions;
}

net::awaitable<Url> resolve_homeserver(core::HttpClient& http, std::string_view server) {
  Url base;
  if (server.find("://") != std::string_view::npos) {
    base = as_base(Url::parse(server));
  } else {
    auto name = ServerName::parse(server);
    Url well_known_host = Url::parse(fmt::format("https://{}", name.str()));
    // This is the fallback. It stays in force when the discovery request fails or answers 404.
    base = as_base(well_known_host);

    ApiRequest request;
    request.path = {".well-known", "matrix", "client"};
    request.max_retries = kProbeRetries;
    std::optional<core::HttpResponse> response;
    try {
      response = co_await http.send(core::make_http_request(well_known_host, request));
    } catch (const Error& e) {
      // No discovery document reachable: the server name itself is the homeserver's host.
      VLOG_DEBUG(kLog, "no discovery document for {}: {}", name.str(), e.what());
    }
    // Only a missing answer or a 404 means there is no discovery document. Another failing status,
    // such as 500, throws, because falling back could pick a different host from the one the
    // domain meant to name.
    if (response && response->status != 404) {
      if (!response->ok()) {
        throw Error(Error::Kind::protocol, fmt::format("the discovery information of {} could not be read (HTTP {})",
                                                       name.str(), response->status));
      }
      auto doc = core::parse_network_json(response->body);
      const json* hs = nullptr;
      // The pointer refers into doc, which outlives its use below.
      if (doc.is_object() && doc.contains("m.homeserver")) hs = &doc["m.homeserver"];
      auto base_url = hs ? core::get_string(*hs, "base_url") : std::nullopt;
      if (!base_url) {
        throw Error(Error::Kind::protocol,
                    fmt::format("the discovery information of {} does not name a homeserver", name.str()));
      }
      try {
        // The parse error is replaced by one that names the server the user typed.
        base = as_base(Url::parse(*base_url));
      } catch (const Error&) {
        throw Error(Error::Kind::protocol,
                    fmt::format("the discovery information of {} names an invalid homeserver URL", name.str()));
      }
    }
  }
  // Both branches end in this check. The version list is dropped; what counts is that the call
  // doesn't throw.
  co_await fetch_versions(http, base);
  co_return base;
}

net::awaitable<std::vector<std::string>> fetch_login_types(core::HttpClient& http, const Url& homeserver) {
  ApiRequest request;
  request.path = {"_matrix", "client", "v3", "login"};
  request.max_retries = kProbeRetries;
  auto body = co_await core::call_api(http, homeserver, request);
  std::vector<std::string> types;
  // A missing or mistyped "flows" gives an empty list, so the caller sees a server without login
  // types, not an error.
  if (auto it = body.find("flows"); it != body.end() && it->is_array()) {
    for (const auto& flow : *it) {
      if (auto type = core::get_string(flow, "type")) types.push_back(*type);
    }
  }
  co_return types;
}

namespace {

// The three required fields throw when missing. Since that happens inside the try of
// fetch_oauth_metadata, an incomplete document on the first route leads on to the second.
OAuthMetadata parse_metadata(const json& doc) {
  OAuthMetadata m;
  m.issuer = core::require_string(doc, "issuer", "the authorization-server metadata");
  m.authorization_endpoint = core::require_string(doc, "authorization_endpoint", "the authorization-server metadata");
  m.token_endpoint = core::require_string(doc, "token_endpoint", "the authorization-server metadata");
  m.registration_endpoint = core::get_string(doc, "registration_endpoint").value_or("");
  m.revocation_endpoint = core::get_string(doc, "revocation_endpoint").value_or("");
  m.account_management_uri = core::get_string(doc, "account_management_uri").value_or("");
  m.raw = doc;
  return m;
}

}  // namespace

net::awaitable<OAuthMetadata> fetch_oauth_metadata(core::HttpClient& http, const Url& homeserver) {
  const std::vector<std::vector<std::string>> routes = {
      {"_matrix", "client", "v1", "auth_metadata"},
      {"_matrix", "client", "unstable", "org.matrix.msc2965", "auth_metadata"},
  };
  std::optional<Error> first_error;
  for (const auto& path : routes) {
    ApiRequest request;
    request.path = path;
    request.max_retries = kProbeRetries;
    try {
      co_return parse_metadata(co_await core::call_api(http, homeserver, request));
    } catch (const Error& e) {
      // The stable route's error is kept, so that a caller doesn't see just the unstable route's
      // failure.
      if (!first_error) first_error = e;
    }
  }
  // Each pass either returns or records an Error, so first_error is set when the loop ends.
  throw *first_error;
}

net::awaitable<ServerProbe> probe_server(core::HttpClient& http, std::string_view server) {
  ServerProbe probe;
  probe.homeserver = co_await resolve_homeserver(http, server);
  try {
    // The metadata is dropped; the flag needs no more than a return without an Error.
    co_await fetch_oauth_metadata(http, probe.homeserver);
    probe.oauth = true;
  } catch (const Error& e) {
    VLOG_DEBUG(kLog, "no OAuth metadata at {}: {}", probe.homeserver.str(), e.what());
  }
  try {
    auto types = co_await fetch_login_types(http, probe.homeserver);
    // Other login types don't count: a server that offers just "m.login.sso" leaves the flag
    // false.
    probe.password = std::find(types.begin(), types.end(), "m.login.password") != types.end();
  } catch (const Error& e) {
    VLOG_DEBUG(kLog, "login types of {} unavailable: {}", probe.homeserver.str(), e.what());
  }
  co_return probe;
}

}  // namespace matrix::auth
