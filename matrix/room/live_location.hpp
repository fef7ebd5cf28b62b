#pragma once
// Live location sharing: the user's beacon-info state in a room (the share: a description, whether
// it is live, when it started and for how long) and the beacon events that carry each position.
// The content builders and the liveness test are pure; the three operations read the client's
// record of the room and send.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/core/ids.hpp"

namespace matrix {
class Client;
}

namespace matrix::room {

inline constexpr std::string_view kBeaconInfoType = "org.matrix.msc3672.beacon_info";
inline constexpr std::string_view kBeaconType = "org.matrix.msc3672.beacon";

// The longest share: a week. Longer ones are refused, so the timeout in milliseconds and the
// timer's sleep stay far from overflowing.
inline constexpr std::uint64_t kMaxLiveShareMinutes = 7 * 24 * 60;

// The minutes of a share as a duration. Throws matrix::Error (invalid) "a live location can be
// shared for at most a week (10080 minutes)" above kMaxLiveShareMinutes.
std::chrono::minutes live_share_duration(std::uint64_t minutes);

// The beacon-info content of a share started at `now_ms` for `timeout_ms`.
nlohmann::json beacon_info_content(std::string_view description, std::uint64_t timeout_ms, std::uint64_t now_ms,
                                   bool live);

// A position of the share whose beacon-info event is `beacon_info`.
nlohmann::json beacon_content(const EventId& beacon_info, std::string_view geo_uri, std::uint64_t now_ms);

// Whether a beacon-info content is live at `now_ms`: its live flag is set and its start plus its
// timeout lies after `now_ms`.
bool beacon_info_is_live(const nlohmann::json& content, std::uint64_t now_ms);

// Starts a share in the room: the user's beacon-info state, live, stamped now. The room must be
// joined (WrongRoomState "Joined").
boost::asio::awaitable<void> start_live_location_share(std::shared_ptr<Client> client, std::string room_id,
                                                       std::uint64_t timeout_ms, std::string description);

// Sends a position of the user's live share in the room. Throws matrix::Error (state): "no live
// location share in this room" when the user has none, "the live location share in this room has
// ended" when it is not live any more; WrongRoomState when the room is not joined.
boost::asio::awaitable<void> send_location_beacon(std::shared_ptr<Client> client, std::string room_id,
                                                  std::string geo_uri);

// Stops the user's share in the room: the same beacon-info, its live flag cleared. Throws "no live
// location share in this room" when the user has none, "the live location share in this room has
// ended" when it is stopped already (a share whose time has passed but whose flag is still set is
// stopped normally); WrongRoomState when the room is not joined.
boost::asio::awaitable<void> stop_live_location_share(std::shared_ptr<Client> client, std::string room_id);

}  // namespace matrix::room
