#include "matrix/timeline/room_facts.hpp"

#include <charconv>

#include "matrix/core/json.hpp"

namespace matrix::timeline {

using core::get_int;
using core::get_string;

std::int64_t RoomFacts::level_of(std::string_view user_id) const {
  auto it = user_levels.find(user_id);
  return it == user_levels.end() ? users_default : it->second;
}

bool RoomFacts::redacts_in_content() const {
  int version = 0;
  auto [end, ec] = std::from_chars(room_version.data(), room_version.data() + room_version.size(), version);
  return ec == std::errc{} && end == room_version.data() + room_version.size() && version >= 11;
}

const Profile* RoomFacts::profile(std::string_view user_id) const {
  auto it = profiles.find(user_id);
  return it == profiles.end() ? nullptr : &it->second;
}

namespace {
// Power levels may be written as numbers or as numeric strings in old rooms.
std::optional<std::int64_t> level_value(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc{} && end == s.data() + s.size()) return n;
  }
  return std::nullopt;
}
}  // namespace

RoomFacts room_facts_from_state(std::string room_id, const std::vector<nlohmann::json>& state_events) {
  RoomFacts facts;
  facts.room_id = std::move(room_id);
  std::map<std::string, int> name_uses;
  bool have_power_levels = false;
  std::optional<std::string> creator;
  for (const auto& event : state_events) {
    auto type = get_string(event, "type").value_or("");
    auto it = event.find("content");
    if (it == event.end() || !it->is_object()) continue;
    const auto& content = *it;
    if (type == "m.room.create") {
      creator = get_string(event, "sender");
      facts.room_version = get_string(content, "room_version").value_or("1");
    } else if (type == "m.room.power_levels") {
      have_power_levels = true;
      if (auto r = content.find("redact"); r != content.end())
        facts.redact_level = level_value(*r).value_or(facts.redact_level);
      if (auto d = content.find("users_default"); d != content.end())
        facts.users_default = level_value(*d).value_or(0);
      if (auto u = content.find("users"); u != content.end() && u->is_object())
        for (const auto& [user, level] : u->items())
          if (auto l = level_value(level)) facts.user_levels[user] = *l;
    } else if (type == "m.room.member") {
      auto user = get_string(event, "state_key");
      if (!user || get_string(content, "membership").value_or("") != "join") continue;
      Profile p;
      p.display_name = get_string(content, "displayname");
      p.avatar_url = get_string(content, "avatar_url");
      if (p.display_name) ++name_uses[*p.display_name];
      facts.profiles[*user] = std::move(p);
    }
  }
  for (auto& [user, p] : facts.profiles)
    if (p.display_name && name_uses[*p.display_name] > 1) p.display_name_ambiguous = true;
  // Without a power-levels event the room's creator holds level 100.
  if (!have_power_levels && creator) facts.user_levels[*creator] = 100;
  return facts;
}

}  // namespace matrix::timeline
