/*
 * Reads and edits the ignore list as one JSON object whose keys are user ids. Reading takes the
 * local copy through a tolerant parser. An edit hands update_account_data a function that derives
 * the whole new content from the current one, so other keys in the content survive.
 */
#include "matrix/account/ignored_users.hpp"

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"

namespace matrix::account {

using nlohmann::json;

std::vector<std::string> ignored_user_ids(const json& content) {
  std::vector<std::string> ids;
  // Content of the wrong shape reads as an empty list, not as an error.
  if (!content.is_object()) return ids;
  auto map = content.find("ignored_users");
  if (map == content.end() || !map->is_object()) return ids;
  for (const auto& [user, _] : map->items()) ids.push_back(user);
  return ids;
}

boost::asio::awaitable<std::vector<std::string>> ignored_users(std::shared_ptr<Client> client) {
  auto content = co_await local_account_data(std::move(client), ignored_users_type);
  co_return content ? ignored_user_ids(*content) : std::vector<std::string>{};
}

namespace {
// The content with a well-formed "ignored_users" object, whatever the stored copy held.
json with_ignored_map(const json& current) {
  json next = current;
  // Both edits index into this object next. A value of another type, such as an array, is
  // replaced, and its entries are dropped.
  if (!next.contains("ignored_users") || !next["ignored_users"].is_object()) next["ignored_users"] = json::object();
  return next;
}
}  // namespace

boost::asio::awaitable<void> ignore_user(std::shared_ptr<Client> client, std::string user) {
  // Without a known user id this check passes.
  if (client->user_id() && client->user_id()->str() == user) throw Error(Error::Kind::invalid, "can't ignore the logged-in user");
  co_await update_account_data(client, ignored_users_type, [&](const json& current) -> std::optional<json> {
    json next = with_ignored_map(current);
    next["ignored_users"][user] = json::object();
    return next;
  });
}

boost::asio::awaitable<void> unignore_user(std::shared_ptr<Client> client, std::string user) {
  co_await update_account_data(client, ignored_users_type, [&](const json& current) -> std::optional<json> {
    json next = with_ignored_map(current);
    // Returning nullopt ends the edit before a new content is built.
    if (!next["ignored_users"].contains(user)) return std::nullopt;
    next["ignored_users"].erase(user);
    return next;
  });
}

}  // namespace matrix::account
