/*
 * Resolves the room id to a client and room through find_room, then enables encryption with that
 * pair. The page gets null once the call has finished.
 */
#include "src/rooms/encryption.hpp"

#include "matrix/room/actions.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

boost::asio::awaitable<std::string> cmd_enable_encryption(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomIdArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  co_await matrix::room::enable_encryption(room.client, room.room_id);
  co_return result_json_null();
}

}  // namespace velto
