#pragma once
// The room's name as a list shows and sorts it, from its record alone.
#include <string>
#include <string_view>

#include "matrix/store/state_store.hpp"

namespace matrix::roomlist {

// The room's display name by the Matrix rules: its name, else its canonical alias, else one made
// from the other members (heroes), else "Empty Room (was …)" for a room whose members all left, else
// "Empty Room".
std::string display_name(const store::RoomInfo& room, std::string_view own_user_id);

}  // namespace matrix::roomlist
