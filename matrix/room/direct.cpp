/*
 * Reads the "m.direct" map in both directions: from a room to the targets listing it, by scanning
 * the whole map, and from a target straight to its rooms. A room counts as direct when the map
 * lists it or, failing that, when the user's own member event is an invitation flagged as direct.
 * Values of an unexpected type are passed over as if absent.
 */
#include "matrix/room/direct.hpp"

#include <set>

namespace matrix::room {

using nlohmann::json;

std::vector<std::string> direct_targets(const json& m_direct, std::string_view room_id) {
  std::set<std::string> targets;
  if (!m_direct.is_object()) return {};
  for (const auto& [target, rooms] : m_direct.items()) {
    if (!rooms.is_array()) continue;
    for (const json& r : rooms)
      if (r.is_string() && r.get_ref<const std::string&>() == room_id) targets.insert(target);
  }
  return {targets.begin(), targets.end()};
}

std::vector<std::string> direct_rooms(const json& m_direct, std::string_view target) {
  std::vector<std::string> out;
  if (!m_direct.is_object()) return out;
  auto rooms = m_direct.find(target);
  if (rooms == m_direct.end() || !rooms->is_array()) return out;
  for (const json& r : *rooms)
    if (r.is_string()) out.push_back(r.get<std::string>());
  return out;
}

bool is_direct_invite(const RoomState& invite_state, std::string_view own_user_id) {
  const json* content = invite_state.content("m.room.member", own_user_id);
  if (!content) return false;
  const std::string* membership = string_field(content, "membership");
  // The flag must be a JSON boolean: the string "true" does not count.
  auto flag = content->find("is_direct");
  return membership && *membership == "invite" && flag != content->end() && flag->is_boolean() && flag->get<bool>();
}

bool is_direct(const json& m_direct, std::string_view room_id, const RoomState& state, std::string_view own_user_id) {
  return !direct_targets(m_direct, room_id).empty() || is_direct_invite(state, own_user_id);
}

}  // namespace matrix::room
