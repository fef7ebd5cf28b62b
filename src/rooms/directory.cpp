/*
 * Serves the two directory searches. Each command reads its arguments, gets the current client,
 * queries the directory with a fixed limit and converts the results in the order received. User
 * hits are written straight to JSON, while public rooms first become RoomDirectoryEntry values and
 * share their serializer with the spaces. The small helpers hold the choices and need no engine,
 * so they can be called on their own.
 */
#include "src/rooms/directory.hpp"

#include <nlohmann/json.hpp>

#include "matrix/room/actions.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"
#include "src/model/text.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {
namespace {
constexpr int user_search_limit = 20;
constexpr int public_rooms_limit = 50;
}  // namespace

SearchUsersArgs SearchUsersArgs::read(const CommandCall& call) { return {read_string_arg(call.name, "term", call.payload)}; }

PublicRoomsArgs PublicRoomsArgs::read(const CommandCall& call) {
  auto server = read_optional_string_arg(call.name, "server", call.payload);
  return {std::move(server), read_optional_string_arg(call.name, "query", call.payload)};
}

std::optional<std::string> directory_server(const std::optional<std::string>& server) {
  if (!server) return std::nullopt;
  auto trimmed = text::trim(*server);
  // An invalid name is dropped, not reported: "not a server" gives none and the search still runs.
  if (trimmed.empty() || !rooms::is_server_name(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> directory_search_term(const std::optional<std::string>& query) {
  if (!query || text::is_blank(*query)) return std::nullopt;
  return query;
}

std::string user_search_result(const std::vector<matrix::directory::UserHit>& hits, std::string_view term) {
  // A missing value becomes JSON null, so each object keeps all three keys.
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  auto array = nlohmann::ordered_json::array();
  auto add = [&](const std::string& user, const std::optional<std::string>& name, const std::optional<std::string>& avatar) {
    nlohmann::ordered_json j;
    j["userId"] = user;
    j["name"] = optional(name);
    // A URL that is present can still give no key: "not-a-content-uri" ends up as null.
    j["avatar"] = optional(avatar_media_key(avatar));
    array.push_back(std::move(j));
  };
  for (const auto& hit : hits) add(hit.user_id, hit.display_name, hit.avatar_url);
  // Offers a user the directory did not return: with no hits, "  @carol:example.org " gives one
  // entry with null name and avatar. A single hit is enough for the typed term to be left out.
  if (hits.empty()) {
    try {
      // The check runs before add is entered, so when it throws nothing has been appended and the
      // result is "[]".
      add(rooms::check_user_id(text::trim(term)), std::nullopt, std::nullopt);
    } catch (const rooms::IdentifierError&) {
      // not a user id: nothing to offer
    }
  }
  return result_json(array);
}

RoomDirectoryEntry directory_entry_from_public_room(const matrix::directory::PublicRoom& room, bool joined) {
  RoomDirectoryEntry entry;
  entry.id = room.room_id;
  // Name, then alias, then room id. Only absence counts, so a name that is present but empty is
  // kept as it is.
  entry.name = room.name ? *room.name : room.canonical_alias ? *room.canonical_alias : room.room_id;
  entry.avatar = avatar_media_key(room.avatar_url);
  entry.topic = room.topic;
  entry.members = room.joined_members;
  // An absent room type compares unequal to the text, which makes the entry a plain room.
  entry.is_space = room.room_type == "m.space";
  entry.joined = joined;
  entry.alias = room.canonical_alias;
  return entry;
}

boost::asio::awaitable<std::string> cmd_search_users(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = SearchUsersArgs::read(call);
  auto client = co_await current_client(*engine);
  auto hits = co_await matrix::directory::search_users(*client, args.term, user_search_limit);
  co_return user_search_result(hits, args.term);
}

boost::asio::awaitable<std::string> cmd_public_rooms(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = PublicRoomsArgs::read(call);
  auto client = co_await current_client(*engine);
  auto server = directory_server(args.server);
  auto term = directory_search_term(args.query);
  auto rooms = co_await matrix::directory::public_rooms(*client, std::move(server), std::move(term), public_rooms_limit);
  std::vector<RoomDirectoryEntry> entries;
  for (const auto& room : rooms) {
    // Awaited for one room after the other. A room the client does not know, or knows with another
    // membership such as invited, is listed as not joined.
    auto known = co_await matrix::room::known_room(client, room.room_id);
    bool joined = known && known->membership == matrix::store::Membership::joined;
    entries.push_back(directory_entry_from_public_room(room, joined));
  }
  co_return serialize_directory_entries(entries);
}

}  // namespace velto
