/*
 * Turns a room's state events into the version, power levels and joined-member profiles by which
 * its timeline is judged. room_facts_from_state goes over the members twice: the first pass counts
 * display names, and the second marks the shared ones, since a clash is known once everyone is
 * counted.
 */
#include "matrix/timeline/room_facts.hpp"

#include <charconv>

#include "matrix/room/members.hpp"
#include "matrix/room/state.hpp"

namespace matrix::timeline {

bool RoomFacts::redacts_in_content() const {
  int version = 0;
  auto [end, ec] = std::from_chars(room_version.data(), room_version.data() + room_version.size(), version);
  // The whole string has to parse as a number: "11" gives true, while "10" or a version such as
  // "11-beta" gives false.
  return ec == std::errc{} && end == room_version.data() + room_version.size() && version >= 11;
}

const Profile* RoomFacts::profile(std::string_view user_id) const {
  auto it = profiles.find(user_id);
  return it == profiles.end() ? nullptr : &it->second;
}

RoomFacts room_facts_from_state(std::string room_id, const std::vector<nlohmann::json>& state_events) {
  const room::RoomState state(state_events);
  RoomFacts facts;
  facts.room_id = std::move(room_id);
  facts.room_version = room::room_version(state);
  facts.levels = room::power_levels(state);
  std::map<std::string, int> name_uses;
  for (const auto& m : room::members(state)) {
    if (m.membership != room::Membership::joined) continue;
    if (m.display_name) ++name_uses[*m.display_name];
    facts.profiles[m.user_id] = Profile{m.display_name, false, m.avatar_url};
  }
  for (auto& [user, p] : facts.profiles)
    if (p.display_name && name_uses[*p.display_name] > 1) p.display_name_ambiguous = true;
  return facts;
}

}  // namespace matrix::timeline
