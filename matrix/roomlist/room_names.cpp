#include "matrix/roomlist/room_names.hpp"

#include "matrix/room/display_name.hpp"
#include "matrix/room/state.hpp"

namespace matrix::roomlist {

std::string display_name(const store::RoomInfo& room, std::string_view own_user_id) {
  // The record holds the name itself; the alias is handed over as the state event it came from.
  room::RoomState state;
  if (room.canonical_alias)
    state.put({{"type", "m.room.canonical_alias"}, {"state_key", ""}, {"content", {{"alias", *room.canonical_alias}}}});
  if (auto name = room::display_name(state, room, own_user_id)) return room::to_text(*name);
  return room.room_id;
}

}  // namespace matrix::roomlist
