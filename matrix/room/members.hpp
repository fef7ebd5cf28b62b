#pragma once
// The room's members as its "m.room.member" state gives them.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/room/state.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix::room {

using store::Membership;

struct Member {
  std::string user_id;
  Membership membership = Membership::left;
  std::optional<std::string> display_name;  // "displayname", when a non-empty text
  std::optional<std::string> avatar_url;

  friend bool operator==(const Member&, const Member&) = default;
};

// The member event of `user_id`, or nullopt when the state has none (or an unknown membership).
std::optional<Member> member(const RoomState& state, std::string_view user_id);
// Every member with a known membership, ordered by user id.
std::vector<Member> members(const RoomState& state);

// The name to show for a member: the display name, followed by " (" user id ")" when another
// joined or invited member shows the same name; the user id when there is no display name.
std::string disambiguated_name(const RoomState& state, const Member& member);

// Joined and invited members: the room's counts when the server sent them, otherwise counted in
// the state. Saturates instead of overflowing.
struct MemberCounts {
  std::uint64_t joined = 0;
  std::uint64_t invited = 0;
  std::uint64_t active() const { return joined + invited < joined ? std::numeric_limits<std::uint64_t>::max() : joined + invited; }
};
MemberCounts member_counts(const RoomState& state, const store::RoomInfo& info);

}  // namespace matrix::room
