#pragma once
// Finding and probing a homeserver: resolving what the user typed (a server name or a URL) to
// the homeserver's base URL, the login types it offers, and its OAuth 2.0 authorization-server
// metadata.
#include "matrix/core/http.hpp"
#include "matrix/core/json.hpp"
#include "matrix/core/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace matrix::auth {

// A full http(s) URL is taken as the homeserver. Anything else must be a server name; its
// "/.well-known/matrix/client" (over https) may name the homeserver, otherwise the homeserver is
// "https://<server name>". Either way "/_matrix/client/versions" must answer like a Matrix
// homeserver. Throws matrix::Error: invalid text, a network error, or a server that is not one.
boost::asio::awaitable<core::Url> resolve_homeserver(core::HttpClient& http, std::string_view server);

// The client-server API versions the homeserver supports (GET /_matrix/client/versions).
boost::asio::awaitable<std::vector<std::string>> fetch_versions(core::HttpClient& http, const core::Url& homeserver);

// The login types the homeserver offers (GET /_matrix/client/v3/login), e.g. "m.login.password".
boost::asio::awaitable<std::vector<std::string>> fetch_login_types(core::HttpClient& http,
                                                                   const core::Url& homeserver);

struct OAuthMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;  // empty when absent
  std::string revocation_endpoint;    // empty when absent
  std::string account_management_uri; // empty when absent
  core::json raw;                     // the whole document
};

// The authorization-server metadata (GET /_matrix/client/v1/auth_metadata, then the unstable
// form). Throws matrix::Error when neither answers with a usable document.
boost::asio::awaitable<OAuthMetadata> fetch_oauth_metadata(core::HttpClient& http, const core::Url& homeserver);

struct ServerProbe {
  core::Url homeserver;
  bool oauth = false;     // the OAuth metadata could be fetched
  bool password = false;  // the login types could be fetched and include m.login.password
};

// Resolves `server` and probes both ways of signing in. Only the resolution can fail; a failed
// probe makes its flag false.
boost::asio::awaitable<ServerProbe> probe_server(core::HttpClient& http, std::string_view server);

}  // namespace matrix::auth
