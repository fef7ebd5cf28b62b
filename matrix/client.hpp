#pragma once
// The Matrix client: one homeserver, one HTTP client, and at most one signed-in session. It
// signs in, restores and ends sessions, renews an expired access token with the refresh token
// (telling subscribers, so the app can save the new tokens), and sends the authenticated
// requests of every other module (sync, rooms, encryption, media) through send()/request().
//
// Handles are shared: std::shared_ptr<Client> is used from several worker threads at once.
#include "matrix/auth/discovery.hpp"
#include "matrix/auth/login.hpp"
#include "matrix/auth/session.hpp"
#include "matrix/core/api.hpp"
#include "matrix/core/http.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/core/json.hpp"
#include "matrix/core/url.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace matrix {

struct ClientOptions {
  core::HttpConfig http;
  // Renew the access token with the refresh token when the server reports it expired.
  bool handle_refresh_tokens = true;
};

struct WhoAmI {
  UserId user_id;
  std::optional<DeviceId> device_id;
  bool is_guest = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client for a known homeserver URL; no network traffic.
  static std::shared_ptr<Client> create(boost::asio::any_io_executor executor, core::Url homeserver,
                                        ClientOptions options = {});
  // The same with default options. (No default argument on the coroutine itself: g++ 12 destroys
  // such a temporary twice when the call sits inside a co_await.)
  static boost::asio::awaitable<std::shared_ptr<Client>> build(boost::asio::any_io_executor executor,
                                                               std::string_view server) {
    return build(std::move(executor), server, ClientOptions{});
  }
  // `server` is a homeserver URL or a server name resolved by discovery (auth::resolve_homeserver).
  static boost::asio::awaitable<std::shared_ptr<Client>> build(boost::asio::any_io_executor executor,
                                                               std::string_view server, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const core::Url& homeserver() const noexcept { return homeserver_; }
  core::HttpClient& http() const noexcept { return *http_; }
  boost::asio::any_io_executor executor() const noexcept { return executor_; }

  // --- session ---
  std::optional<auth::Session> session() const;
  std::optional<UserId> user_id() const;
  std::optional<DeviceId> device_id() const;
  bool signed_in() const;

  // Signs in with a password; the client must not be signed in yet.
  boost::asio::awaitable<auth::Session> login_password(auth::PasswordLogin login);
  // Takes over a session saved earlier; no network traffic (the server checks the token on the
  // next request).
  void restore_session(auth::Session session);
  // The same for a session of a browser (OAuth 2.0) sign-in, registered as `client_id`: its
  // tokens are renewed at the authorization server's token endpoint and revoked there at logout.
  void restore_oauth_session(auth::Session session, std::string client_id);
  // The OAuth client id of the session, none for a password sign-in.
  std::optional<std::string> oauth_client_id() const;
  // The homeserver's authorization-server metadata, fetched once and kept.
  boost::asio::awaitable<auth::OAuthMetadata> oauth_metadata();
  // Ends the session at the server and forgets it: POST /logout, or for a browser sign-in the
  // revocation of its tokens. Throws when not signed in or when the server refuses (the session
  // is then kept).
  boost::asio::awaitable<void> logout();
  // Renews the access token now with the refresh token; throws when there is none.
  boost::asio::awaitable<void> refresh_access_token();

  // Token renewals and rejections, for as long as the client lives.
  auth::SessionChangeReceiver subscribe_to_session_changes();

  // --- requests ---
  // Sends a request below the homeserver URL with the access token (unless
  // request.authenticated is false) and returns the answer whatever its status. An access
  // token the server reports expired (M_UNKNOWN_TOKEN, soft_logout; any M_UNKNOWN_TOKEN for a
  // browser sign-in) is renewed once and the request sent again; a token that the server refuses
  // to renew is announced as unknown_token (one whose renewal could not reach the server is not).
  boost::asio::awaitable<core::HttpResponse> send(core::ApiRequest request);
  // send(), then the JSON object of a 2xx answer, or matrix::Error from the server's answer.
  boost::asio::awaitable<core::json> request(core::ApiRequest request);

  // GET /account/whoami.
  boost::asio::awaitable<WhoAmI> whoami();
  // GET /profile/{userId}: the profile fields (displayname, avatar_url, ...). A user without a
  // profile (404) gives an empty object.
  boost::asio::awaitable<core::json> get_profile(const UserId& user);
  // get_profile of the signed-in user.
  boost::asio::awaitable<core::json> own_profile();

  // --- per-client state of other modules ---
  // The stores, the sync service and the encryption machine keep their per-client state here,
  // so it lives exactly as long as the client. One value per type.
  template <typename T>
  std::shared_ptr<T> extension() const {
    std::lock_guard lock(mutex_);
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The value of type T, made (default-constructed) by the first caller; safe from any thread.
  template <typename T>
  std::shared_ptr<T> extension_or_make() {
    std::lock_guard lock(mutex_);
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  template <typename T>
  void set_extension(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }

 private:
  Client(boost::asio::any_io_executor executor, core::Url homeserver, ClientOptions options,
         std::shared_ptr<core::HttpClient> http);
  enum class Renewal {
    renewed,      // the request may be sent again
    refused,      // the session cannot be renewed
    unreachable,  // the renewal did not reach the server; the session stays as it is
  };
  // Renews the token after `rejected` was refused.
  boost::asio::awaitable<Renewal> renew_after_rejection(std::string rejected);
  // One renewal with the refresh token: at the token endpoint for a browser sign-in, else at
  // the homeserver's /refresh.
  boost::asio::awaitable<auth::RefreshedTokens> renew_tokens(std::string refresh_token);
  // Takes renewed tokens when the session still has the access token `replaced`; false when it
  // was signed out or renewed meanwhile.
  bool adopt_tokens(const std::string& replaced, const auth::RefreshedTokens& tokens);

  boost::asio::any_io_executor executor_;
  core::Url homeserver_;
  ClientOptions options_;
  std::shared_ptr<core::HttpClient> http_;
  auth::SessionChanges changes_;
  runtime::AsyncMutex refresh_mutex_;

  mutable std::mutex mutex_;  // guards session_, oauth_client_id_, oauth_metadata_ and extensions_
  std::optional<auth::Session> session_;
  std::optional<std::string> oauth_client_id_;
  std::optional<auth::OAuthMetadata> oauth_metadata_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

}  // namespace matrix
