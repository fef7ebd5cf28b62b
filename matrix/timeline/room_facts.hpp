#pragma once
// What the timeline needs to know of its room's state to judge events: the room version (where a
// redaction names its target), who may redact others' events, and the members' profiles.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/timeline/item.hpp"

namespace matrix::timeline {

struct RoomFacts {
  std::string room_id;
  std::string room_version = "1";
  std::int64_t redact_level = 50;
  std::int64_t users_default = 0;
  std::map<std::string, std::int64_t, std::less<>> user_levels;
  std::map<std::string, Profile, std::less<>> profiles;

  std::int64_t level_of(std::string_view user_id) const;
  bool may_redact_others(std::string_view user_id) const { return level_of(user_id) >= redact_level; }
  // Room versions 11 and later carry a redaction's target in its content.
  bool redacts_in_content() const;
  const Profile* profile(std::string_view user_id) const;
};

// Reads the facts from the room's current state events (m.room.create, m.room.power_levels and
// the m.room.member events).
RoomFacts room_facts_from_state(std::string room_id, const std::vector<nlohmann::json>& state_events);

}  // namespace matrix::timeline
