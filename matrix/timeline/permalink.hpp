#pragma once
// Links to events that any Matrix client opens, and the servers named in them so the room can be
// reached through them.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace matrix::timeline {

// Percent-encodes the bytes a link must not carry raw: controls, space, '"', '#', '/', '<', '>',
// '?', '\\', '`', '{', '}', DEL and every byte of 0x80 or more. Sigils and ':' stay readable.
std::string permalink_encode(std::string_view text);

// "https://matrix.to/#/<room>/<event>?via=a&via=b".
std::string event_permalink(std::string_view room_id, std::string_view event_id, const std::vector<std::string>& vias);

// Up to three servers to route through, from the room's state events: the server of the member
// with the highest power level when that level is 50 or more, then the servers with the most
// joined members. Servers that are IP addresses are left out.
std::vector<std::string> via_servers(const std::vector<nlohmann::json>& state_events);

}  // namespace matrix::timeline
