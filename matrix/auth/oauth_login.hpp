#pragma once
// Signing a client in through the browser: the steps before the browser (metadata, client
// registration, the authorization URL for a new device) and after it (the redirect's check, the
// code exchange, learning who the token belongs to). Opening the browser and receiving the
// redirect are the caller's (see loopback.hpp).
#include "matrix/auth/discovery.hpp"
#include "matrix/auth/oauth.hpp"
#include "matrix/auth/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace matrix {
class Client;
}

namespace matrix::auth {

// One authorization in progress. Holds the PKCE verifier: keep it in memory only.
struct OAuthAuthorization {
  std::string url;  // to open in the browser
  std::string state;
  std::string client_id;
  std::string redirect_uri;
  std::string device_id;
  std::string verifier;
  OAuthMetadata metadata;
};

// Fetches the homeserver's authorization-server metadata, registers the client with
// `registration` and builds the authorization URL (PKCE S256, a fresh state, scopes for a new
// device). Throws matrix::Error.
boost::asio::awaitable<OAuthAuthorization> prepare_oauth_login(std::shared_ptr<Client> client,
                                                               ClientRegistration registration);

// Takes the redirect's query: checks the state, exchanges the code, asks the homeserver whose
// token it is (whoami) and signs the client in as that device. Throws matrix::Error: the server's
// refusal (for example access_denied), a wrong state, a failed exchange.
boost::asio::awaitable<Session> finish_oauth_login(std::shared_ptr<Client> client, OAuthAuthorization authorization,
                                                   std::string query);

}  // namespace matrix::auth
