#include "matrix/roomlist/room_names.hpp"

#include <vector>

namespace matrix::roomlist {

std::string display_name(const store::RoomInfo& room, std::string_view own_user_id) {
  if (room.name && !room.name->empty()) return *room.name;
  if (room.canonical_alias && !room.canonical_alias->empty()) return *room.canonical_alias;
  std::vector<std::string> names;
  for (const store::Hero& h : room.heroes)
    if (h.user_id != own_user_id) names.push_back(h.display_name && !h.display_name->empty() ? *h.display_name : h.user_id);
  // Without the server's counts, the heroes and the user are all that is known to be there.
  const std::uint64_t members = room.joined_count || room.invited_count
                                    ? room.joined_count.value_or(0) + room.invited_count.value_or(0)
                                    : names.size() + 1;
  std::string joined;
  if (!names.empty()) {
    // Heroes are at most a handful; the rest are counted.
    const std::uint64_t shown = names.size();
    const std::uint64_t others = members > shown + 1 ? members - shown - 1 : 0;
    if (others > 0) {
      for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      joined += " and " + std::to_string(others) + (others == 1 ? " other" : " others");
    } else if (names.size() == 1) {
      joined = names[0];
    } else {
      for (std::size_t i = 0; i + 1 < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      joined += " and " + names.back();
    }
  }
  if (members <= 1) return joined.empty() ? "Empty Room" : "Empty Room (was " + joined + ")";
  return joined.empty() ? "Empty Room" : joined;
}

}  // namespace matrix::roomlist
