#pragma once
// Links to events that any Matrix client opens (the servers named in them come from the room
// model's route servers).
#include <string>
#include <string_view>
#include <vector>

namespace matrix::timeline {

// Percent-encodes the bytes a link must not carry raw: controls, space, '"', '#', '/', '<', '>',
// '?', '\\', '`', '{', '}', DEL and every byte of 0x80 or more. Sigils and ':' stay readable.
std::string permalink_encode(std::string_view text);

// "https://matrix.to/#/<room>/<event>?via=a&via=b".
std::string event_permalink(std::string_view room_id, std::string_view event_id, const std::vector<std::string>& vias);

}  // namespace matrix::timeline
