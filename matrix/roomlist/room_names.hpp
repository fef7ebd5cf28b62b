#pragma once
// The room's name as a list shows and sorts it, from its record alone.
#include <string>
#include <string_view>

#include "matrix/store/state_store.hpp"

namespace matrix::roomlist {

// The room's display name by the room model's rules, from what the record keeps of the room's
// state (its name, canonical alias, heroes and member counts); the room id while nothing is known
// that a name could be made from.
std::string display_name(const store::RoomInfo& room, std::string_view own_user_id);

}  // namespace matrix::roomlist
