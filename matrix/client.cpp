#include "matrix/client.hpp"

#include "matrix/auth/discovery.hpp"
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
  auto http = core::HttpClient::create(executor, options.http);
  return std::shared_ptr<Client>(new Client(std::move(executor), std::move(homeserver), std::move(options), std::move(http)));
}

net::awaitable<std::shared_ptr<Client>> Client::build(net::any_io_executor executor, std::string_view server,
                                                      ClientOptions options) {
  auto http = core::HttpClient::create(executor, options.http);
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
}

net::awaitable<void> Client::logout() {
  auto self = shared_from_this();
  if (!signed_in()) throw not_signed_in();
  ApiRequest request;
  request.method = core::Method::post;
  request.path = {"_matrix", "client", "v3", "logout"};
  request.body = json::object();
  request.repeat = core::Repeat::never;
  co_await this->request(std::move(request));
  std::lock_guard lock(mutex_);
  session_.reset();
}

auth::SessionChangeReceiver Client::subscribe_to_session_changes() { return changes_.subscribe(); }

net::awaitable<void> Client::refresh_access_token() {
  auto self = shared_from_this();
  auto current = session();
  if (!current) throw not_signed_in();
  if (!current->refresh_token) throw Error(Error::Kind::state, "the session has no refresh token");
  auto guard = co_await refresh_mutex_.lock();
  current = session();
  if (!current || !current->refresh_token) throw not_signed_in();
  auto tokens = co_await auth::refresh_access_token(*http_, homeserver_, *current->refresh_token);
  {
    std::lock_guard lock(mutex_);
    if (!session_ || session_->access_token != current->access_token) co_return;  // signed out meanwhile
    session_->access_token = tokens.access_token;
    if (tokens.refresh_token) session_->refresh_token = tokens.refresh_token;
  }
  changes_.send(auth::SessionChange::tokens_refreshed);
}

net::awaitable<bool> Client::renew_after_rejection(std::string rejected) {
  auto guard = co_await refresh_mutex_.lock();
  auto current = session();
  if (!current) co_return false;
  // Another request renewed the token while this one waited: just send again.
  if (current->access_token != rejected) co_return true;
  if (!current->refresh_token) co_return false;
  std::optional<auth::RefreshedTokens> tokens;
  try {
    tokens = co_await auth::refresh_access_token(*http_, homeserver_, *current->refresh_token);
  } catch (const Error& e) {
    VLOG_WARN(kLog, "renewing the access token failed: {}", e.what());
  }
  if (!tokens) co_return false;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || session_->access_token != rejected) co_return false;  // signed out meanwhile
    session_->access_token = tokens->access_token;
    if (tokens->refresh_token) session_->refresh_token = tokens->refresh_token;
  }
  VLOG_INFO(kLog, "access token renewed");
  changes_.send(auth::SessionChange::tokens_refreshed);
  co_return true;
}

net::awaitable<core::HttpResponse> Client::send(ApiRequest request) {
  auto self = shared_from_this();
  for (bool renewed = false;;) {
    std::optional<std::string> token;
    if (request.authenticated) {
      auto current = session();
      if (!current) throw not_signed_in();
      token = current->access_token;
    }
    auto response = co_await http_->send(core::make_http_request(homeserver_, request, token));
    if (!token || response.status != 401) co_return response;
    auto error = Error::from_response(response.status, response.body);
    if (error.errcode() != "M_UNKNOWN_TOKEN") co_return response;
    if (!renewed && error.soft_logout() && options_.handle_refresh_tokens) {
      if (co_await renew_after_rejection(*token)) {
        renewed = true;
        continue;
      }
    }
    changes_.send(auth::SessionChange::unknown_token);
    co_return response;
  }
}

net::awaitable<json> Client::request(ApiRequest request) {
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
  co_return WhoAmI{
      .user_id = UserId::parse(core::require_string(answer, "user_id", "the whoami answer")),
      .device_id = std::move(device),
      .is_guest = core::get_bool(answer, "is_guest").value_or(false),
  };
}

net::awaitable<json> Client::get_profile(const UserId& user) {
  ApiRequest request;
  request.path = {"_matrix", "client", "v3", "profile", user.str()};
  auto response = co_await send(std::move(request));
  if (response.status == 404) co_return json::object();
  co_return core::json_from_response(response, "GET /profile");
}

net::awaitable<json> Client::own_profile() {
  auto user = user_id();
  if (!user) throw not_signed_in();
  co_return co_await get_profile(*user);
}

}  // namespace matrix
