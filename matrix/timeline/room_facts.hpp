#pragma once
// What the timeline needs to know of its room's state to judge events: the room version (where a
// redaction names its target), who may redact others' events, and the members' profiles. Read
// from the room model.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/room/power_levels.hpp"
#include "matrix/timeline/item.hpp"

namespace matrix::timeline {

struct RoomFacts {
  std::string room_id;
  std::string room_version = "1";
  room::PowerLevels levels;
  std::map<std::string, Profile, std::less<>> profiles;  // joined members

  bool may_redact_others(std::string_view user_id) const { return levels.can_redact_others(user_id); }
  // Room versions 11 and later carry a redaction's target in its content.
  bool redacts_in_content() const;
  const Profile* profile(std::string_view user_id) const;

  friend bool operator==(const RoomFacts&, const RoomFacts&) = default;
};

// Reads the facts from the room's current state events.
RoomFacts room_facts_from_state(std::string room_id, const std::vector<nlohmann::json>& state_events);

}  // namespace matrix::timeline
