/*
 * Converts rooms of the space service into directory entries and writes entries as JSON. The
 * public room search builds its own entries but uses the same writer, so a key changed here
 * changes for both lists.
 */
#include "src/rooms/directory_entry.hpp"

#include <nlohmann/json.hpp>

#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"

namespace velto {

RoomDirectoryEntry directory_entry_from_space_room(const matrix::spaces::SpaceRoom& room) {
  using matrix::store::Membership;
  RoomDirectoryEntry e;
  e.id = room.room_id;
  e.name = room.name;
  e.avatar = avatar_media_key(room.avatar_url);
  e.topic = room.topic;
  e.members = room.joined_members;
  e.children = room.children;
  e.is_space = room.room_type && *room.room_type == "m.space";
  // Membership is optional: none, knocked and banned leave both flags false, and the two are never
  // true together.
  e.joined = room.membership == Membership::joined;
  e.invited = room.membership == Membership::invited;
  e.alias = room.canonical_alias;
  e.via = room.via;
  return e;
}

nlohmann::ordered_json directory_entries_json(const std::vector<RoomDirectoryEntry>& entries) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  auto array = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the text; plain json would sort them.
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["name"] = e.name;
    j["avatar"] = optional(e.avatar);
    j["topic"] = optional(e.topic);
    j["members"] = e.members;
    j["children"] = e.children;
    j["isSpace"] = e.is_space;
    j["joined"] = e.joined;
    j["invited"] = e.invited;
    j["alias"] = optional(e.alias);
    j["via"] = e.via;
    array.push_back(std::move(j));
  }
  return array;
}

std::string serialize_directory_entries(const std::vector<RoomDirectoryEntry>& entries) {
  return result_json(directory_entries_json(entries));
}

}  // namespace velto
