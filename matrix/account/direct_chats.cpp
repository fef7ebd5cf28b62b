/*
 * Edits and searches the map from user ids to room lists. The two pure helpers return a changed
 * copy and serve as callbacks to update_account_data, which supplies the server's current value
 * and writes the result. Searching uses the local store alone, so it sees a new chat once the
 * local copy holds it.
 */
#include "matrix/account/direct_chats.hpp"

#include <algorithm>
#include <set>

#include "matrix/account/account_data.hpp"
#include "matrix/client.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::account {
namespace {

using nlohmann::json;
constexpr std::string_view kLog = "matrix::direct";

// The users under which `content` lists `room_id`.
std::set<std::string> targets_of(const json& content, const std::string& room_id) {
  // Malformed content or entries are skipped. A room listed under two users gives both, which lets
  // find_direct_room tell it from a one-to-one chat.
  std::set<std::string> users;
  if (!content.is_object()) return users;
  for (const auto& [user, rooms] : content.items()) {
    if (!rooms.is_array()) continue;
    for (const auto& r : rooms)
      if (r.is_string() && r.get_ref<const std::string&>() == room_id) users.insert(user);
  }
  return users;
}

}  // namespace

json with_direct_room(const json& content, const std::string& user_id, const std::string& room_id) {
  json next = content.is_object() ? content : json::object();
  // Indexing adds a null entry for an unknown user; the next line turns that, or any other
  // non-array value, into an empty list.
  json& rooms = next[user_id];
  if (!rooms.is_array()) rooms = json::array();
  if (std::find(rooms.begin(), rooms.end(), json(room_id)) == rooms.end()) rooms.push_back(room_id);
  return next;
}

std::optional<json> without_direct_room(const json& content, const std::string& room_id) {
  if (!content.is_object()) return std::nullopt;
  json next = content;
  bool removed = false;
  for (auto& [user, rooms] : next.items()) {
    if (!rooms.is_array()) continue;
    // std::remove moves the kept ids forward and returns the new end: ["!2:x","!1:x"] without
    // "!1:x" gives an end at index 1, and the erase leaves ["!2:x"]. Duplicates go in the same
    // pass.
    auto end = std::remove(rooms.begin(), rooms.end(), json(room_id));
    if (end != rooms.end()) {
      rooms.erase(end, rooms.end());
      removed = true;
    }
  }
  // With nothing removed, nullopt tells update_account_data to skip the write.
  if (!removed) return std::nullopt;
  return next;
}

boost::asio::awaitable<std::optional<std::string>> find_direct_room(std::shared_ptr<Client> client,
                                                                    std::string user_id) {
  auto stores = client->extension<store::AccountStores>();
  if (!stores) co_return std::nullopt;
  auto state = stores->state;
  co_return co_await runtime::blocking([&]() -> std::optional<std::string> {
    auto content = state->account_data("", direct_chats_type);
    if (!content) return std::nullopt;
    for (const auto& room : state->rooms()) {
      // The map can still list rooms the user has left, so membership is checked as well.
      if (room.membership != store::Membership::joined) continue;
      auto targets = targets_of(*content, room.room_id);
      // With several matching rooms, the first in the store's order wins.
      if (targets.size() == 1 && *targets.begin() == user_id) return room.room_id;
    }
    return std::nullopt;
  });
}

boost::asio::awaitable<std::string> create_direct_room(std::shared_ptr<Client> client, std::string user_id) {
  room::CreateRoomRequest request;
  request.invite = {user_id};
  request.is_direct = true;
  request.preset = "trusted_private_chat";
  request.initial_state = {room::encryption_initial_state()};
  // The room must exist before it can be recorded, as the map needs its id. An error here leaves
  // the map untouched.
  auto room_id = co_await room::create_room(*client, request);
  try {
    co_await update_account_data(client, direct_chats_type,
                                 [&](const json& current) -> std::optional<json> {
                                   return with_direct_room(current, user_id, room_id);
                                 });
  } catch (const std::exception& e) {
    // Passing the error on would lose the id of a room that already exists, and a caller trying
    // again would create a second one.
    VLOG_WARN(kLog, "the new direct chat {} could not be recorded in m.direct: {}", room_id, e.what());
  }
  co_return room_id;
}

boost::asio::awaitable<void> remove_direct_room(std::shared_ptr<Client> client, std::string room_id) {
  co_await update_account_data(client, direct_chats_type,
                               [&](const json& current) { return without_direct_room(current, room_id); });
}

}  // namespace matrix::account
