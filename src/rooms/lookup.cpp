/*
 * Resolves the room a command names into a handle that owns its client, id and record. The id
 * stored in the handle is the checked one, not the caller's view, so it outlives the arguments.
 */
#include "src/rooms/lookup.hpp"

#include <stdexcept>

#include "matrix/room/actions.hpp"
#include "src/core/engine.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {

RoomIdArgs RoomIdArgs::read(const CommandCall& call) { return {read_string_arg(call.name, "roomId", call.payload)}; }

boost::asio::awaitable<RoomHandle> find_room(Engine& engine, std::string_view room_id) {
  auto id = rooms::check_room_id(room_id);
  auto client = co_await current_client(engine);
  auto info = co_await matrix::room::known_room(client, id);
  if (!info) throw std::runtime_error("Unknown room");
  co_return RoomHandle{std::move(client), std::move(id), std::move(*info)};
}

}  // namespace velto
