#pragma once
// How a room record is kept in the state store. A restored start reads every room's record before
// it can show the room list, so the record is written in a compact binary form that is read
// field by field without building a JSON tree; records written by earlier releases (a JSON
// object) are still read.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "matrix/store/state_store.hpp"

namespace matrix::store {

std::string encode_room_info(const RoomInfo& room);

// Reads either form. A latest event from the older form is cut to its preview form. Throws
// StoreError when the record is malformed.
RoomInfo decode_room_info(std::string_view record);

// The part of a room's latest event that its preview reads: the type, the state key, the content
// (of an encrypted event only what names its session) and whether it was redacted. The ids, the
// sender and the time are kept beside it in LatestEvent.
nlohmann::json preview_event(const nlohmann::json& event);
// A preview event as the JSON text a LatestEvent keeps.
std::string event_text(const nlohmann::json& preview);

}  // namespace matrix::store
