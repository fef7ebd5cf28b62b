#pragma once
// Operations on one room the client knows, which check the client's record of the room before
// they send anything and keep that record current afterwards: leaving (with the rooms it
// replaced), forgetting, setting the name and topic, enabling encryption and reading whether the
// room is encrypted.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/store/state_store.hpp"

namespace matrix {
class Client;
}

namespace matrix::room {

// The client's record of a room, or nullopt when it does not know the room (or has no stores).
// From the sync's room cache when the client syncs, so no store is read.
boost::asio::awaitable<std::optional<store::RoomInfo>> known_room(std::shared_ptr<Client> client, std::string room_id);

// Throws "Unknown room" (state) for a room the client does not know, WrongRoomState ("Joined")
// for one the user has not joined.
boost::asio::awaitable<void> require_joined(const std::shared_ptr<Client>& client, const std::string& room_id);

// The room itself, then the room it replaced (m.room.create's predecessor), and so on, as far as
// the client knows the rooms. A cycle ends the walk.
boost::asio::awaitable<std::vector<store::RoomInfo>> predecessor_chain(std::shared_ptr<Client> client,
                                                                       store::RoomInfo room);

// Leaves the room and every room of its predecessor chain in which the user is joined, invited or
// knocked (at most five requests at once). "M_FORBIDDEN" counts as left. Each room left is
// recorded as left; a declined invitation is then forgotten. Only the room's own failure is
// thrown; the others are logged.
boost::asio::awaitable<void> leave(std::shared_ptr<Client> client, std::string room_id);

// Forgets a left or banned room at the server, removes it from "m.direct" (a failure is logged)
// and from the client. Other states: WrongRoomState ("Left / Banned").
boost::asio::awaitable<void> forget(std::shared_ptr<Client> client, std::string room_id);

// Sends m.room.name / m.room.topic; the room must be joined (WrongRoomState "Joined").
boost::asio::awaitable<void> set_name(std::shared_ptr<Client> client, std::string room_id, std::string name);
boost::asio::awaitable<void> set_topic(std::shared_ptr<Client> client, std::string room_id, std::string topic);

// Whether the room is encrypted: the client's record when it says so, otherwise the server's
// answer for the room's m.room.encryption state (a room the record calls unencrypted may have
// become encrypted since). Throws when that request fails.
boost::asio::awaitable<bool> is_encrypted(std::shared_ptr<Client> client, std::string room_id);

// Enables encryption (m.megolm.v1.aes-sha2, default rotation) unless the room is encrypted
// already; then waits for the next processed sync response, at most `wait`.
boost::asio::awaitable<void> enable_encryption(std::shared_ptr<Client> client, std::string room_id,
                                               std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace matrix::room
