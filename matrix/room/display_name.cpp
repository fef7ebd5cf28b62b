#include "matrix/room/display_name.hpp"

#include <algorithm>

#include "matrix/room/members.hpp"
#include "matrix/room/properties.hpp"

namespace matrix::room {
namespace {

// At most this many names go into a calculated name; the rest are counted.
constexpr std::size_t max_hero_names = 5;

// "A", "A and B", "A, B, and C"; with others left over: "A and 3 others", "A, B, and 1 other".
std::string join_names(const std::vector<std::string>& names, std::uint64_t others) {
  std::vector<std::string> parts = names;
  if (others > 0) parts.push_back(std::to_string(others) + (others == 1 ? " other" : " others"));
  if (parts.size() == 1) return parts[0];
  if (parts.size() == 2) return parts[0] + " and " + parts[1];
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? ", and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string hero_name(const RoomState& state, const store::Hero& hero) {
  if (auto m = member(state, hero.user_id); m && m->display_name) return disambiguated_name(state, *m);
  if (hero.display_name && !hero.display_name->empty()) return *hero.display_name;
  return hero.user_id;
}

// The server's heroes; without them, members from the state: the active ones, or for a room the
// user is alone in, those who left.
std::vector<store::Hero> heroes_of(const RoomState& state, const store::RoomInfo& info, std::string_view own_user_id,
                                   bool alone) {
  std::vector<store::Hero> heroes;
  for (const auto& h : info.heroes)
    if (h.user_id != own_user_id) heroes.push_back(h);
  if (!heroes.empty()) return heroes;
  for (const Member& m : members(state)) {
    if (m.user_id == own_user_id) continue;
    const bool active = m.membership == Membership::joined || m.membership == Membership::invited;
    if (active != alone) heroes.push_back({m.user_id, m.display_name, m.avatar_url});
  }
  return heroes;
}

}  // namespace

std::string to_text(const DisplayName& name) {
  switch (name.kind) {
    case DisplayNameKind::empty_was: return "Empty Room (was " + name.text + ")";
    case DisplayNameKind::empty: return "Empty Room";
    default: return name.text;
  }
}

std::optional<DisplayName> display_name(const RoomState& state, const store::RoomInfo& info,
                                        std::string_view own_user_id) {
  if (const std::string* name = string_field(state.content("m.room.name"), "name"); name && !name->empty())
    return DisplayName{DisplayNameKind::named, *name};
  if (info.name && !info.name->empty()) return DisplayName{DisplayNameKind::named, *info.name};
  if (auto alias = canonical_alias(state)) return DisplayName{DisplayNameKind::aliased, *alias};

  const bool counts_known = info.joined_count || info.invited_count || !state.events_of_type("m.room.member").empty();
  const MemberCounts counts = member_counts(state, info);
  std::uint64_t active = counts.active();
  if (!counts_known) {
    if (info.heroes.empty()) return std::nullopt;
    // Without counts the heroes and the user are all we know of.
    active = info.heroes.size() + 1;
  }
  bool alone = active <= 1;
  std::vector<store::Hero> heroes = heroes_of(state, info, own_user_id, alone);
  // An invitation whose state holds no one else still names who sent it.
  if (alone && info.heroes.empty()) {
    const nlohmann::json* own = state.event("m.room.member", own_user_id);
    const std::string* membership = string_field(state.content("m.room.member", own_user_id), "membership");
    const std::string* inviter = own ? string_field(own, "sender") : nullptr;
    if (membership && *membership == "invite" && inviter && *inviter != own_user_id) {
      auto m = member(state, *inviter);
      heroes = {{*inviter, m ? m->display_name : std::nullopt, std::nullopt}};
      alone = false;
      active = 2;
    }
  }

  std::vector<std::string> names;
  for (const auto& h : heroes) {
    if (names.size() == max_hero_names) break;
    names.push_back(hero_name(state, h));
  }
  if (alone) {
    if (names.empty()) return DisplayName{DisplayNameKind::empty, ""};
    return DisplayName{DisplayNameKind::empty_was, join_names(names, 0)};
  }
  const std::uint64_t others = active - 1;
  if (names.empty()) return std::nullopt;  // people are there, but nobody is known by name yet
  const std::uint64_t left_over = others > names.size() ? others - names.size() : 0;
  return DisplayName{DisplayNameKind::calculated, join_names(names, left_over)};
}

}  // namespace matrix::room
