/*
 * Turns the raw "m.room.create" and "m.room.power_levels" events into a PowerLevels value and
 * answers permission questions from it. Reading is lenient: a missing or unreadable field leaves
 * the preset default in place, so bad content does not fail the whole read. The room version and
 * the create event are looked at first, since they decide whether creators are unlimited. The can_
 * checks then all go through user_level and compare the user's power with the level the action
 * needs.
 */
#include "matrix/room/power_levels.hpp"

#include <charconv>
#include <limits>

namespace matrix::room {
namespace {

using nlohmann::json;

// Levels are integers; rooms of older versions may hold them as decimal texts ("50").
std::optional<std::int64_t> level_value(const json& v) {
  if (v.is_number_integer()) {
    // Values above the int64 range are refused, since converting them would wrap:
    // 9223372036854775808 would come out as a negative level.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  // Fractions, booleans, null, arrays and objects count as unreadable, so the caller keeps its
  // default.
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::string_view text = s;
  // from_chars accepts a leading '-' but not a '+', so "+20" is read as "20".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12a" parses 12 but stops at the 'a' and is refused. A text
  // too large for int64 fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// Writes to `into` only on success, so it must already hold the default.
void read_level(const json& content, const char* key, std::int64_t& into) {
  auto it = content.find(key);
  if (it == content.end()) return;
  if (auto v = level_value(*it)) into = *v;
}

// Works entry by entry: one unreadable level drops that key alone, and its lookup later falls back
// to the default.
void read_map(const json& content, const char* key, std::map<std::string, std::int64_t, std::less<>>& into) {
  auto it = content.find(key);
  if (it == content.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items())
    if (auto level = level_value(v)) into[k] = *level;
}

}  // namespace

PowerLevel PowerLevels::user_level(std::string_view user_id) const {
  // Checked before the users map, so a number listed there for a privileged creator has no effect.
  if (privileged_creators.contains(user_id)) return PowerLevel::unlimited();
  auto it = users.find(user_id);
  return PowerLevel(it != users.end() ? it->second : users_default);
}

std::int64_t PowerLevels::state_level(std::string_view type) const {
  auto it = events.find(type);
  return it != events.end() ? it->second : state_default;
}

// State and message levels share the events map and differ only in the fallback. The type alone
// does not say which kind it is, so the caller must pick the right method.
std::int64_t PowerLevels::message_level(std::string_view type) const {
  auto it = events.find(type);
  return it != events.end() ? it->second : events_default;
}

std::optional<std::int64_t> PowerLevels::notification_level(std::string_view key) const {
  if (auto it = notifications.find(key); it != notifications.end()) return it->second;
  if (key == "room") return 50;
  return std::nullopt;
}

bool PowerLevels::can_send_state(std::string_view user_id, std::string_view type) const {
  return user_level(user_id).at_least(state_level(type));
}
bool PowerLevels::can_send_message(std::string_view user_id, std::string_view type) const {
  return user_level(user_id).at_least(message_level(type));
}
bool PowerLevels::can_invite(std::string_view user_id) const { return user_level(user_id).at_least(invite); }
bool PowerLevels::can_kick(std::string_view user_id) const { return user_level(user_id).at_least(kick); }
bool PowerLevels::can_ban(std::string_view user_id) const { return user_level(user_id).at_least(ban); }
bool PowerLevels::can_redact_others(std::string_view user_id) const {
  // The higher of the two requirements decides: with redact 50 and "m.room.redaction" at 100, a
  // user at 75 fails.
  const PowerLevel level = user_level(user_id);
  return level.at_least(message_level("m.room.redaction")) && level.at_least(redact);
}

bool has_privileged_creators(std::string_view room_version) {
  if (room_version == "org.matrix.hydra.11") return true;
  // Numbered versions from 12 on keep the rule; other texts are unstable versions of their own.
  int number = 0;
  // An empty text, a number too big for int and trailing characters all give false, so "12a" is
  // not taken for 12.
  auto [end, ec] = std::from_chars(room_version.data(), room_version.data() + room_version.size(), number);
  return ec == std::errc() && end == room_version.data() + room_version.size() && number >= 12;
}

std::string room_version(const RoomState& state) {
  const std::string* v = string_field(state.content("m.room.create"), "room_version");
  return v ? *v : "1";
}

PowerLevels power_levels(const RoomState& state) {
  return power_levels(state.event("m.room.create"), state.event("m.room.power_levels"));
}

PowerLevels power_levels(const json* create_event, const json* power_levels_event) {
  // An event's "content" object (nullptr when it is missing or not an object).
  const auto content_of = [](const json* event) -> const json* {
    if (!event) return nullptr;
    auto c = event->find("content");
    return c != event->end() && c->is_object() ? &*c : nullptr;
  };
  PowerLevels levels;
  const json* create = content_of(create_event);
  const std::string* version_field = string_field(create, "room_version");
  const std::string version = version_field ? *version_field : "1";
  // The sender stands on the event itself, beside "content", so it is read from create_event and
  // not from create.
  const std::string* sender = create_event ? string_field(create_event, "sender") : nullptr;

  if (has_privileged_creators(version)) {
    if (sender) levels.privileged_creators.insert(*sender);
    if (create)
      if (auto extra = create->find("additional_creators"); extra != create->end() && extra->is_array())
        for (const json& u : *extra)
          if (u.is_string()) levels.privileged_creators.insert(u.get<std::string>());
  }

  const json* content = content_of(power_levels_event);
  // An event whose content is no object is treated like a missing one. An empty object is
  // different: it goes on below and keeps state_default at 50.
  if (!content) {
    levels.state_default = 0;
    if (levels.privileged_creators.empty()) {
      // Older versions name the creator in the content; from version 11 on it is the sender.
      const std::string* creator = string_field(create, "creator");
      // A "creator" in the content wins over the sender, which is only the fallback.
      if (!creator) creator = sender;
      if (creator) levels.users[*creator] = 100;
    }
    return levels;
  }
  // The member initialisers of PowerLevels serve as the defaults for whatever these reads do not
  // find.
  read_map(*content, "users", levels.users);
  read_level(*content, "users_default", levels.users_default);
  read_map(*content, "events", levels.events);
  read_level(*content, "events_default", levels.events_default);
  read_level(*content, "state_default", levels.state_default);
  read_level(*content, "ban", levels.ban);
  read_level(*content, "kick", levels.kick);
  read_level(*content, "redact", levels.redact);
  read_level(*content, "invite", levels.invite);
  read_map(*content, "notifications", levels.notifications);
  return levels;
}

}  // namespace matrix::room
