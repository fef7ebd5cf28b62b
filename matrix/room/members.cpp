/*
 * Reads the room's "m.room.member" state into Member values and derives display names and counts
 * from them. Events are read only through member_from_event, so one that it rejects is absent from
 * lists, name clashes and counted totals alike. Nothing is cached; each call works on the state it
 * is given.
 */
#include "matrix/room/members.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

std::optional<Member> member_from_event(const json& event) {
  const std::string* user_id = string_field(&event, "state_key");
  auto content = event.find("content");
  if (!user_id || content == event.end()) return std::nullopt;
  const std::string* membership = string_field(&*content, "membership");
  if (!membership) return std::nullopt;
  auto m = store::membership_from_event_value(*membership);
  if (!m) return std::nullopt;
  Member out{*user_id, *m, std::nullopt, std::nullopt};
  // An empty name counts as absent, which lets disambiguated_name fall back to the user id.
  if (const std::string* name = string_field(&*content, "displayname"); name && !name->empty()) out.display_name = *name;
  if (const std::string* url = string_field(&*content, "avatar_url"); url && !url->empty()) out.avatar_url = *url;
  return out;
}

bool is_active(Membership m) { return m == Membership::joined || m == Membership::invited; }

}  // namespace

std::optional<Member> member(const RoomState& state, std::string_view user_id) {
  const json* event = state.event("m.room.member", user_id);
  return event ? member_from_event(*event) : std::nullopt;
}

std::vector<Member> members(const RoomState& state) {
  std::vector<Member> out;
  for (const json* e : state.events_of_type("m.room.member"))
    if (auto m = member_from_event(*e)) out.push_back(std::move(*m));
  return out;
}

std::string disambiguated_name(const RoomState& state, const Member& m) {
  if (!m.display_name) return m.user_id;
  for (const json* e : state.events_of_type("m.room.member")) {
    auto other = member_from_event(*e);
    // Names must match exactly, and a member who has left or is banned does not cause a clash. The
    // scan runs on each call, so naming a whole room this way takes quadratic time.
    if (other && other->user_id != m.user_id && is_active(other->membership) && other->display_name == m.display_name)
      return *m.display_name + " (" + m.user_id + ")";
  }
  return *m.display_name;
}

MemberCounts member_counts(const RoomState& state, const store::RoomInfo& info) {
  MemberCounts counts;
  if (info.joined_count && info.invited_count) return {*info.joined_count, *info.invited_count};
  for (const json* e : state.events_of_type("m.room.member"))
    if (auto m = member_from_event(*e)) {
      if (m->membership == Membership::joined) ++counts.joined;
      if (m->membership == Membership::invited) ++counts.invited;
    }
  // Reached when at least one count is missing. A count the server did send replaces the scanned
  // one: with joined_count 5 and no invited_count, the result is 5 joined and the invited members
  // found in the state.
  if (info.joined_count) counts.joined = *info.joined_count;
  if (info.invited_count) counts.invited = *info.invited_count;
  return counts;
}

}  // namespace matrix::room
