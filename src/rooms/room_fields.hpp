#pragma once
// Small readers the room list's summaries and the room details share.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

#include "matrix/store/state_store.hpp"

namespace velto::rooms {

// The value, or null when there is none.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

inline bool has_tag(const matrix::store::RoomInfo& room, std::string_view tag) {
  return std::find(room.tags.begin(), room.tags.end(), tag) != room.tags.end();
}

}  // namespace velto::rooms
