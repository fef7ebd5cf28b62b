/*
 * Builds and sends the requests that write push rules in the global scope. Each public coroutine
 * gets a request from rule_request, adds its query or body, and hands it to the client. Nothing
 * here touches a local rule set or catches an exception, so both are left to the caller.
 */
#include "matrix/push/rule_requests.hpp"

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"

namespace matrix::push {
namespace {

// The path stays a list of segments, because a rule id may hold characters that would otherwise
// split it. Kind "room", id "!r:x" and attribute "enabled" end the path in global, room, !r:x,
// enabled.
core::ApiRequest rule_request(core::Method method, const std::string& kind, const std::string& rule_id,
                              std::optional<std::string> attribute = std::nullopt) {
  core::ApiRequest request;
  request.method = method;
  request.path = {"_matrix", "client", "v3", "pushrules", "global", kind, rule_id};
  if (attribute) request.path.push_back(*attribute);
  return request;
}

}  // namespace

// The arguments are held by reference and the coroutine runs only once awaited, so they must
// outlive the await.
boost::asio::awaitable<void> put_push_rule(Client& client, const std::string& kind, const std::string& rule_id,
                                           const nlohmann::json& body, const std::optional<std::string>& before,
                                           const std::optional<std::string>& after) {
  auto request = rule_request(core::Method::put, kind, rule_id);
  // An absent neighbour sends no query parameter at all, which leaves the placing to the server.
  if (before) request.query.emplace_back("before", *before);
  if (after) request.query.emplace_back("after", *after);
  request.body = body;
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> delete_push_rule(Client& client, const std::string& kind, const std::string& rule_id) {
  auto request = rule_request(core::Method::delete_, kind, rule_id);
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> set_push_rule_enabled(Client& client, const std::string& kind,
                                                   const std::string& rule_id, bool enabled) {
  auto request = rule_request(core::Method::put, kind, rule_id, "enabled");
  request.body = nlohmann::json{{"enabled", enabled}};
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> set_push_rule_actions(Client& client, const std::string& kind,
                                                   const std::string& rule_id, const nlohmann::json& actions) {
  auto request = rule_request(core::Method::put, kind, rule_id, "actions");
  request.body = nlohmann::json{{"actions", actions}};
  co_await client.request(std::move(request));
}

}  // namespace matrix::push
