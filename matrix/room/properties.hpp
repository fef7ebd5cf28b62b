#pragma once
// The room's simple properties, each read from one state event: avatar, topic, aliases, join
// rule, encryption, room type, and the links between an upgraded room and its replacement.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "matrix/room/state.hpp"

namespace matrix::room {

// "url" of "m.room.avatar" when it is a text; the caller checks it as a content URI.
std::optional<std::string> avatar_url(const RoomState& state);
// "topic" of "m.room.topic"; nullopt without the event or its text, "" for an empty topic.
std::optional<std::string> topic(const RoomState& state);
// "alias" of "m.room.canonical_alias" when it is a room alias.
std::optional<std::string> canonical_alias(const RoomState& state);
// "alt_aliases" of "m.room.canonical_alias", in their order, leaving out what is no room alias.
std::vector<std::string> alt_aliases(const RoomState& state);
// Whether "m.room.join_rules" says "public"; nullopt when the room has no join rule.
std::optional<bool> is_public(const RoomState& state);
// The "m.room.encryption" content, when it names an algorithm.
const nlohmann::json* encryption(const RoomState& state);
bool is_encrypted(const RoomState& state);
// The "type" of "m.room.create" ("m.space" for a space).
std::optional<std::string> room_type(const RoomState& state);
bool is_space(const RoomState& state);

// The room that replaces this one, from "m.room.tombstone".
struct Tombstone {
  std::string replacement_room;
  std::optional<std::string> body;

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};
std::optional<Tombstone> tombstone(const RoomState& state);

// The room this one replaced, from the "predecessor" of "m.room.create".
struct Predecessor {
  std::string room_id;
  std::optional<std::string> event_id;  // the old room's tombstone

  friend bool operator==(const Predecessor&, const Predecessor&) = default;
};
std::optional<Predecessor> predecessor(const RoomState& state);

}  // namespace matrix::room
