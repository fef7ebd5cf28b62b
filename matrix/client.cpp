/*
 * Holds the session of one homeserver connection and sends requests with its access token,
 * renewing the token when the server rejects it. Requests pass through send(), which attaches the
 * token, and on an unknown-token answer asks renew_after_rejection() for a new one and tries
 * again. Two locks divide the work: mutex_ protects the stored values for short moments and is not
 * held across a co_await, while refresh_mutex_ is held across a whole renewal so that only one
 * runs at a time. An OAuth client id, when present, directs renewal and logout to the
 * authorization server instead of the homeserver.
 */
#include "matrix/client.hpp"

#include "matrix/auth/discovery.hpp"
#include "matrix/auth/oauth.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

namespace matrix {

namespace net = boost::asio;
using core::ApiRequest;
using core::json;

namespace {
constexpr std::string_view kLog = "matrix::client";

Error not_signed_in() { return Error(Error::Kind::state, "the client is not signed in"); }
}  // namespace

std::shared_ptr<Client> Client::create(net::any_io_executor executor, core::Url homeserver, ClientOptions options) {
  // Made first, because the next statement moves executor and options away.
  auto http = core::HttpClient::create(executor, options.http);
  return std::shared_ptr<Client>(new Client(std::move(executor), std::move(homeserver), std::move(options), std::move(http)));
}

net::awaitable<std::shared_ptr<Client>> Client::build(net::any_io_executor executor, std::string_view server,
                                                      ClientOptions options) {
  auto http = core::HttpClient::create(executor, options.http);
  // The coroutine holds only a view of the server name, so the caller must keep its characters
  // alive until this completes.
  auto homeserver = co_await auth::resolve_homeserver(*http, server);
  co_return std::shared_ptr<Client>(new Client(std::move(executor), std::move(homeserver), std::move(options), std::move(http)));
}

Client::Client(net::any_io_executor executor, core::Url homeserver, ClientOptions options,
               std::shared_ptr<core::HttpClient> http)
    : executor_(executor),
      homeserver_(std::move(homeserver)),
      options_(std::move(options)),
      http_(std::move(http)),
      changes_(auth::session_changes_capacity) {}

Client::~Client() { changes_.close(); }

// Returns a copy, so callers can use the session across suspension points without holding the
// lock; it may be outdated by the time they do.
std::optional<auth::Session> Client::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::optional<UserId> Client::user_id() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->user_id;
}

std::optional<DeviceId> Client::device_id() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return session_->device_id;
}

bool Client::signed_in() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

net::awaitable<auth::Session> Client::login_password(auth::PasswordLogin login) {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops the last
  // handle.
  auto self = shared_from_this();
  if (signed_in()) throw Error(Error::Kind::state, "the client is already signed in");
  auto session = co_await auth::login_with_password(*http_, homeserver_, login);
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  VLOG_INFO(kLog, "signed in as {} on device {}", session.user_id.str(), session.device_id.str());
  co_return session;
}

void Client::restore_session(auth::Session session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  // The stored id decides where renewal and logout go. Left over from an earlier browser sign-in,
  // it would send this session's tokens to the authorization server.
  oauth_client_id_.reset();
}

void Client::restore_oauth_session(auth::Session session, std::string client_id) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  oauth_client_id_ = std::move(client_id);
}

std::optional<std::string> Client::oauth_client_id() const {
  std::lock_guard lock(mutex_);
  return oauth_client_id_;
}

net::awaitable<auth::OAuthMetadata> Client::oauth_metadata() {
  auto self = shared_from_this();
  {
    // The lock covers only the look at the cache and is released before the fetch. Two first
    // callers may therefore both fetch, and the later result is kept. A fetch that throws stores
    // nothing, so the next call tries again.
    std::lock_guard lock(mutex_);
    if (oauth_metadata_) co_return *oauth_metadata_;
  }
  auto metadata = co_await auth::fetch_oauth_metadata(*http_, homeserver_);
  std::lock_guard lock(mutex_);
  oauth_metadata_ = metadata;
  co_return metadata;
}

net::awaitable<void> Client::logout() {
  auto self = shared_from_this();
  auto current = session();
  if (!current) throw not_signed_in();
  if (auto client_id = oauth_client_id()) {
    // A browser sign-in ends at the authorization server: revoking the refresh token ends the
    // whole grant, the access token with it.
    auto metadata = co_await oauth_metadata();
    const bool has_refresh = current->refresh_token.has_value();
    std::string token = has_refresh ? *current->refresh_token : current->access_token;
    std::string hint = has_refresh ? "refresh_token" : "access_token";
    co_await auth::revoke_token(*http_, metadata, *client_id, std::move(token), std::move(hint));
  } else {
    ApiRequest request;
    request.method = core::Method::post;
    request.path = {"_matrix", "client", "v3", "logout"};
    request.body = json::object();
    request.repeat = core::Repeat::never;
    // This goes through send(), so an expired token can still be renewed on the way and the logout
    // sent with the new one. The explicit this-> is needed because the local variable hides the
    // method.
    co_await this->request(std::move(request));
  }
  // Reached only if the call to the server did not throw.
  std::lock_guard lock(mutex_);
  session_.reset();
}

auth::SessionChangeReceiver Client::subscribe_to_session_changes() { return changes_.subscribe(); }

net::awaitable<auth::RefreshedTokens> Client::renew_tokens(std::string refresh_token) {
  auto client_id = oauth_client_id();
  if (!client_id) co_return co_await auth::refresh_access_token(*http_, homeserver_, refresh_token);
  auto metadata = co_await oauth_metadata();
  auto fresh = co_await auth::refresh_oauth_tokens(*http_, metadata, *client_id, std::move(refresh_token));
  auth::RefreshedTokens tokens;
  tokens.access_token = std::move(fresh.access_token);
  tokens.refresh_token = std::move(fresh.refresh_token);
  // The token endpoint's lifetime is in seconds and the common result is in milliseconds: 300
  // becomes 300000. Without a lifetime the field stays unset.
  if (fresh.expires_in) tokens.expires_in = std::chrono::duration_cast<std::chrono::milliseconds>(*fresh.expires_in);
  co_return tokens;
}

// Compares and replaces under one lock: the new tokens are stored only if the session still has
// the access token they were obtained for. A logout or a restored session during the renewal is
// thus not overwritten.
bool Client::adopt_tokens(const std::string& replaced, const auth::RefreshedTokens& tokens) {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->access_token != replaced) return false;
  session_->access_token = tokens.access_token;
  // A server that does not rotate refresh tokens sends none, and the old one must then be kept for
  // the next renewal.
  if (tokens.refresh_token) session_->refresh_token = tokens.refresh_token;
  return true;
}

net::awaitable<void> Client::refresh_access_token() {
  auto self = shared_from_this();
  auto current = session();
  if (!current) throw not_signed_in();
  if (!current->refresh_token) throw Error(Error::Kind::state, "the session has no refresh token");
  auto guard = co_await refresh_mutex_.lock();
  // Read again after the wait for the lock, since another renewal may have finished meanwhile. The
  // copy from before could hold a refresh token that is already spent.
  current = session();
  if (!current || !current->refresh_token) throw not_signed_in();
  auto tokens = co_await renew_tokens(*current->refresh_token);
  if (!adopt_tokens(current->access_token, tokens)) co_return;  // signed out meanwhile
  changes_.send(auth::SessionChange::tokens_refreshed);
}

// Requests that fail together cause one renewal. If two are rejected with at1, the first takes the
// lock and stores at2; the second then finds at2 instead of at1 and returns renewed without
// contacting the server.
net::awaitable<Client::Renewal> Client::renew_after_rejection(std::string rejected) {
  auto guard = co_await refresh_mutex_.lock();
  auto current = session();
  if (!current) co_return Renewal::refused;
  // Another request renewed the token while this one waited: just send again.
  if (current->access_token != rejected) co_return Renewal::renewed;
  if (!current->refresh_token) co_return Renewal::refused;
  // Stays empty when the renewal throws an error that is not temporary, which the check after the
  // catch turns into refused. A 400 takes that way, while a 503 or 429 returns unreachable.
  std::optional<auth::RefreshedTokens> tokens;
  try {
    tokens = co_await renew_tokens(*current->refresh_token);
  } catch (const Error& e) {
    VLOG_WARN(kLog, "renewing the access token failed: {}", e.what());
    // The server that renews tokens could not be reached, failed, or asked us to slow down: none
    // of that says the refresh token is bad, so the session is not given up; a later request
    // tries again.
    const bool temporary = e.is_server() && (e.status() >= 500 || e.status() == 429);
    if (e.is_network() || temporary) co_return Renewal::unreachable;
  }
  if (!tokens) co_return Renewal::refused;
  if (!adopt_tokens(rejected, *tokens)) co_return Renewal::refused;  // signed out meanwhile
  VLOG_INFO(kLog, "access token renewed");
  // Sent after the tokens are stored, so a subscriber that reads the session on this signal finds
  // the new ones.
  changes_.send(auth::SessionChange::tokens_refreshed);
  co_return Renewal::renewed;
}

net::awaitable<core::HttpResponse> Client::send(ApiRequest request) {
  auto self = shared_from_this();
  // The flag allows one renewal per request. If the renewed token is rejected too, the second pass
  // skips the renewal, announces unknown_token and returns the 401, so the loop cannot go on
  // forever.
  for (bool renewed = false;;) {
    std::optional<std::string> token;
    if (request.authenticated) {
      // Read on each pass, so that the second attempt carries the renewed token.
      auto current = session();
      if (!current) throw not_signed_in();
      token = current->access_token;
    }
    auto response = co_await http_->send(core::make_http_request(homeserver_, request, token));
    // A 401 to a request sent without a token says nothing about the session and goes back
    // unchanged.
    if (!token || response.status != 401) co_return response;
    auto error = Error::from_response(response.status, response.body);
    if (error.errcode() != "M_UNKNOWN_TOKEN") co_return response;
    // An authorization server says only that the token is no longer active; a token that has
    // merely expired is renewed the same way as a homeserver's soft logout.
    const bool may_renew = error.soft_logout() || oauth_client_id().has_value();
    if (!renewed && may_renew && options_.handle_refresh_tokens) {
      auto outcome = co_await renew_after_rejection(*token);
      if (outcome == Renewal::renewed) {
        renewed = true;
        continue;
      }
      // Not the server's refusal but a failed renewal: the request fails as the renewal did, so
      // that callers which try again after network failures (sync) do so, and the next try
      // renews with the same refresh token.
      if (outcome == Renewal::unreachable)
        throw Error(Error::Kind::network, "the access token has expired and could not be renewed just now");
    }
    changes_.send(auth::SessionChange::unknown_token);
    co_return response;
  }
}

net::awaitable<json> Client::request(ApiRequest request) {
  // The label for error texts, such as "POST /_matrix/client/v3/logout", is built first because
  // send() takes the request by move.
  std::string what(boost::beast::http::to_string(request.method));
  what += ' ';
  for (const auto& segment : request.path) what += "/" + segment;
  auto response = co_await send(std::move(request));
  co_return core::json_from_response(response, what);
}

net::awaitable<WhoAmI> Client::whoami() {
  ApiRequest request;
  request.path = {"_matrix", "client", "v3", "account", "whoami"};
  auto answer = co_await this->request(std::move(request));
  std::optional<DeviceId> device;
  if (auto text = core::get_string(answer, "device_id")) device = DeviceId::parse(*text);
  // Only user_id is required: without it this throws, while a missing device_id stays empty and a
  // missing is_guest counts as false.
  co_return WhoAmI{
      .user_id = UserId::parse(core::require_string(answer, "user_id", "the whoami answer")),
      .device_id = std::move(device),
      .is_guest = core::get_bool(answer, "is_guest").value_or(false),
  };
}

net::awaitable<json> Client::get_profile(const UserId& user) {
  ApiRequest request;
  request.path = {"_matrix", "client", "v3", "profile", user.str()};
  // Uses send() rather than request(), so that the 404 arrives as a status to handle instead of an
  // exception.
  auto response = co_await send(std::move(request));
  if (response.status == 404) co_return json::object();
  co_return core::json_from_response(response, "GET /profile");
}

net::awaitable<json> Client::own_profile() {
  auto user = user_id();
  if (!user) throw not_signed_in();
  // get_profile takes a reference; awaiting it here keeps the local user alive until it is done.
  co_return co_await get_profile(*user);
}

}  // namespace matrix
