#pragma once
// The body of a sliding-sync request: one list over all rooms with the state the room list and
// room views read, and the to-device, e2ee, account-data, receipts and typing extensions.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace matrix::sync {

inline constexpr const char* sync_path = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";
inline constexpr const char* all_rooms_list = "all_rooms";

struct RequestSettings {
  std::string conn_id = "room-list";
  std::uint32_t window = 1000;        // rooms 0 … window-1 of the list
  std::uint32_t timeline_limit = 10;  // events per room and response
};

// `to_device_since` is the stored to-device position, when there is one.
nlohmann::json build_sync_request(const RequestSettings& settings, const std::optional<std::string>& to_device_since);

}  // namespace matrix::sync
