#pragma once
// Links to a room in the Matrix permalink form, and the servers a link names so that another
// server can find the room ("via"): the server of the most powerful member (at least level 50),
// then the servers with the most joined members, three at most, never an IP address or a server
// the room's ACL shuts out.
#include <string>
#include <string_view>
#include <vector>

#include "matrix/room/power_levels.hpp"
#include "matrix/room/state.hpp"

namespace matrix::room {

inline constexpr std::string_view permalink_prefix = "https://matrix.to/#/";

// The servers for a link to the room, at most three, best first.
std::vector<std::string> route_servers(const RoomState& state, const PowerLevels& levels);

// Whether the room's "m.room.server_acl" lets `server` (a server name, with or without a port)
// take part. A room without an ACL allows every server.
bool server_allowed(const RoomState& state, std::string_view server);

// The permalink of a room alias or room id, with one "via" parameter per server; every part is
// percent-encoded.
std::string room_permalink(std::string_view alias_or_id, const std::vector<std::string>& via = {});

}  // namespace matrix::room
