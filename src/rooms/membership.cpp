/*
 * Carries out invite, kick, ban and forget, each as one request on a room the client already
 * knows. A command reads its arguments, finds the room, checks the other user's id where there is
 * one, awaits the request and answers with null. Kick and ban run the same coroutine with a
 * different request function.
 */
#include "src/rooms/membership.hpp"

#include "matrix/room/actions.hpp"
#include "matrix/room/requests.hpp"
#include "src/lib/results.hpp"
#include "runtime/text.hpp"
#include "src/rooms/identifiers.hpp"
#include "src/rooms/lookup.hpp"

namespace velto {

InviteArgs InviteArgs::read(const CommandCall& call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  return {std::move(room_id), read_string_arg(call.name, "userId", call.payload)};
}

RemoveMemberArgs RemoveMemberArgs::read(const CommandCall& call) {
  RemoveMemberArgs args;
  args.room_id = read_string_arg(call.name, "roomId", call.payload);
  args.user_id = read_string_arg(call.name, "userId", call.payload);
  // The reason may be missing; it is handed on as an optional, so the request can tell no reason
  // from an empty one.
  args.reason = read_optional_string_arg(call.name, "reason", call.payload);
  return args;
}

boost::asio::awaitable<std::string> cmd_invite(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = InviteArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  // Spaces around the invited id are trimmed before the check; remove_member checks its id as
  // given. The room lookup comes first, so an unknown room is reported before a malformed user id.
  auto user_id = rooms::check_user_id(text::trim(args.user_id));
  co_await matrix::room::invite_user(*room.client, room.room_id, user_id);
  co_return result_json_null();
}

namespace {

using RemoveMember = boost::asio::awaitable<void> (*)(matrix::Client&, const std::string&, const std::string&,
                                                      const std::optional<std::string>&);

// kick and ban: the same arguments and checks, another request.
boost::asio::awaitable<std::string> remove_member(std::shared_ptr<Engine> engine, CommandCall call, RemoveMember remove) {
  auto args = RemoveMemberArgs::read(call);
  auto room = co_await find_room(*engine, args.room_id);
  auto user_id = rooms::check_user_id(args.user_id);
  co_await remove(*room.client, room.room_id, user_id, args.reason);
  co_return result_json_null();
}

}  // namespace

boost::asio::awaitable<std::string> cmd_kick(std::shared_ptr<Engine> engine, CommandCall call) {
  // Not a coroutine itself: it moves engine and call into remove_member, whose frame owns them
  // while it waits. The request function must match the RemoveMember signature exactly.
  return remove_member(std::move(engine), std::move(call), &matrix::room::kick_user);
}

boost::asio::awaitable<std::string> cmd_ban(std::shared_ptr<Engine> engine, CommandCall call) {
  return remove_member(std::move(engine), std::move(call), &matrix::room::ban_user);
}

boost::asio::awaitable<std::string> cmd_forget_room(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = RoomIdArgs::read(call);
  // The lookup accepts any membership, so a room already left is found as long as the client has
  // its record.
  auto room = co_await find_room(*engine, args.room_id);
  co_await matrix::room::forget(room.client, room.room_id);
  co_return result_json_null();
}

}  // namespace velto
