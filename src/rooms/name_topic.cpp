/*
 * Sets a room's name or topic: the two commands differ in the payload key they read and the
 * request they await, and both answer with null once it has finished.
 */
#include "src/rooms/name_topic.hpp"

#include "matrix/room/actions.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

// The caller picks text_key, so one struct serves both commands.
RoomTextArgs RoomTextArgs::read(const CommandCall& call, std::string_view text_key) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  return {std::move(room_id), read_string_arg(call.name, text_key, call.payload)};
}

boost::asio::awaitable<std::string> cmd_set_room_name(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomTextArgs::read(call, "name");
  auto room = co_await find_room(*engine, args.room_id);
  // The text goes on as it was read, with no trimming here; args.text is not used after the move.
  co_await matrix::room::set_name(room.client, room.room_id, std::move(args.text));
  co_return result_json_null();
}

boost::asio::awaitable<std::string> cmd_set_room_topic(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomTextArgs::read(call, "topic");
  auto room = co_await find_room(*engine, args.room_id);
  co_await matrix::room::set_topic(room.client, room.room_id, std::move(args.text));
  co_return result_json_null();
}

}  // namespace velto
