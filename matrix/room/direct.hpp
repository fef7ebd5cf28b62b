#pragma once
// Reading direct chats (writing them is matrix/account/direct_chats): the account data "m.direct" maps each direct-chat partner (a user id, or another
// identifier such as the e-mail address of an invitation by e-mail) to the rooms shared with them.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "matrix/room/state.hpp"

namespace matrix::room {

// The keys under which `m_direct` lists the room, sorted and without repeats.
std::vector<std::string> direct_targets(const nlohmann::json& m_direct, std::string_view room_id);
// The rooms `m_direct` lists for `target`, in their order.
std::vector<std::string> direct_rooms(const nlohmann::json& m_direct, std::string_view target);

// Whether the user's invitation to the room (its stripped own member event) asks for a direct chat.
bool is_direct_invite(const RoomState& invite_state, std::string_view own_user_id);

// Whether the room counts as a direct chat: "m.direct" lists it, or the user is invited to it by
// an invitation that asks for one.
bool is_direct(const nlohmann::json& m_direct, std::string_view room_id, const RoomState& state,
               std::string_view own_user_id);

}  // namespace matrix::room
