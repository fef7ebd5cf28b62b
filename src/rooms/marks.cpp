/*
 * Switches a room's tags and its unread mark: each command reads the room and the flag, looks the
 * room up, awaits one account request and answers with null. The two tag commands share one
 * coroutine and differ in which tag they name first.
 */
#include "src/rooms/marks.hpp"

#include "matrix/account/room_marks.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

RoomFlagArgs RoomFlagArgs::read(const CommandCall& call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  // roomId has its own statement above, so it is read before on.
  return {std::move(room_id), read_bool_arg(call.name, "on", call.payload)};
}

namespace {

// Favourite and low priority exclude each other: setting one takes the other away.
boost::asio::awaitable<std::string> set_tag_flag(std::shared_ptr<Engine> engine, CommandCall call, const char* tag,
                                                 const char* other) {
  // The coroutine owns engine and call, but tag and other are bare pointers and must point at text
  // that outlives it.
  auto args = RoomFlagArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  co_await matrix::account::set_exclusive_tag(room.client, room.room_id, tag, other, args.on);
  co_return result_json_null();
}

}  // namespace

boost::asio::awaitable<std::string> cmd_set_favourite(std::shared_ptr<Engine> engine, CommandCall call) {
  return set_tag_flag(std::move(engine), std::move(call), matrix::account::favourite_tag,
                      matrix::account::low_priority_tag);
}

boost::asio::awaitable<std::string> cmd_set_low_priority(std::shared_ptr<Engine> engine, CommandCall call) {
  return set_tag_flag(std::move(engine), std::move(call), matrix::account::low_priority_tag,
                      matrix::account::favourite_tag);
}

// This mark has no opposite to take away, so it does not go through set_tag_flag.
boost::asio::awaitable<std::string> cmd_set_marked_unread(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomFlagArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  co_await matrix::account::set_marked_unread(room.client, room.room_id, args.on);
  co_return result_json_null();
}

}  // namespace velto
