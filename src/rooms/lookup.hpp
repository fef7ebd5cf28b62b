#pragma once
// The room lookup: a room id from the page becomes a room of the signed-in client, with the same
// texts for every caller: a malformed id, nobody signed in, or "Unknown room".
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "matrix/store/state_store.hpp"
#include "src/lib/commands.hpp"

namespace matrix {
class Client;
}

namespace velto {

struct Engine;

// One room the client knows. Holding it keeps the client alive.
struct RoomHandle {
  std::shared_ptr<matrix::Client> client;
  std::string room_id;
  matrix::store::RoomInfo info;  // the client's record as it was when the room was looked up
};

// The one argument of the commands that name only a room.
struct RoomIdArgs {
  std::string room_id;
  static RoomIdArgs read(const CommandCall& call);
};

// Checks the id (IdentifierError), then the session ("not signed in"), then the client's rooms
// ("Unknown room"; exact, byte-for-byte match, whatever the membership). No request.
boost::asio::awaitable<RoomHandle> find_room(Engine& engine, std::string_view room_id);

}  // namespace velto
