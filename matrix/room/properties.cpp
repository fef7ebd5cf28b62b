/*
 * Reads single properties out of a room's current state, each from the content of one state event.
 * Each reader looks up the content, takes the field it needs and returns an empty result when the
 * field is absent or has the wrong type, so callers need no checks of their own on the JSON.
 * Nothing is cached: a second call reads the state again.
 */
#include "matrix/room/properties.hpp"

#include "matrix/core/ids.hpp"

namespace matrix::room {

using nlohmann::json;

std::optional<std::string> avatar_url(const RoomState& state) {
  const std::string* url = string_field(state.content("m.room.avatar"), "url");
  // An empty url means no avatar, unlike the topic below, where an empty text is kept as a value.
  if (!url || url->empty()) return std::nullopt;
  return *url;
}

std::optional<std::string> topic(const RoomState& state) {
  const std::string* text = string_field(state.content("m.room.topic"), "topic");
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> canonical_alias(const RoomState& state) {
  const std::string* alias = string_field(state.content("m.room.canonical_alias"), "alias");
  // Parsing serves only as a check; the text is returned as it stands in the event.
  if (!alias || !RoomAliasId::try_parse(*alias)) return std::nullopt;
  return *alias;
}

std::vector<std::string> alt_aliases(const RoomState& state) {
  std::vector<std::string> out;
  const json* content = state.content("m.room.canonical_alias");
  if (!content) return out;
  auto list = content->find("alt_aliases");
  if (list == content->end() || !list->is_array()) return out;
  // The type test has to come first, because get_ref throws on a JSON value that is not a string.
  // A bad entry is skipped without losing the rest.
  for (const json& a : *list)
    if (a.is_string() && RoomAliasId::try_parse(a.get_ref<const std::string&>())) out.push_back(a.get<std::string>());
  return out;
}

std::optional<bool> is_public(const RoomState& state) {
  const std::string* rule = string_field(state.content("m.room.join_rules"), "join_rule");
  if (!rule) return std::nullopt;
  // Any other rule, such as "invite", gives false; only a missing rule gives nullopt, so callers
  // can tell the two apart.
  return *rule == "public";
}

const json* encryption(const RoomState& state) {
  const json* content = state.content("m.room.encryption");
  // Hands on the pointer obtained from the state, not a copy. Content without an algorithm text
  // counts as no encryption, and is_encrypted relies on that.
  return string_field(content, "algorithm") ? content : nullptr;
}

bool is_encrypted(const RoomState& state) { return encryption(state) != nullptr; }

std::optional<std::string> room_type(const RoomState& state) {
  const std::string* type = string_field(state.content("m.room.create"), "type");
  if (!type) return std::nullopt;
  return *type;
}

// An absent type compares unequal to the text, so an ordinary room gives false.
bool is_space(const RoomState& state) { return room_type(state) == "m.space"; }

std::optional<Tombstone> tombstone(const RoomState& state) {
  const json* content = state.content("m.room.tombstone");
  const std::string* replacement = string_field(content, "replacement_room");
  // Without a room to go to the tombstone is of no use and counts as absent; a missing body does
  // no harm.
  if (!replacement || replacement->empty()) return std::nullopt;
  Tombstone t{*replacement, std::nullopt};
  if (const std::string* body = string_field(content, "body")) t.body = *body;
  return t;
}

std::optional<Predecessor> predecessor(const RoomState& state) {
  const json* create = state.content("m.room.create");
  if (!create) return std::nullopt;
  auto p = create->find("predecessor");
  // A predecessor given as a plain text, and not as an object holding "room_id", is ignored.
  if (p == create->end() || !p->is_object()) return std::nullopt;
  const std::string* room_id = string_field(&*p, "room_id");
  if (!room_id || room_id->empty()) return std::nullopt;
  Predecessor out{*room_id, std::nullopt};
  if (const std::string* event_id = string_field(&*p, "event_id")) out.event_id = *event_id;
  return out;
}

}  // namespace matrix::room
