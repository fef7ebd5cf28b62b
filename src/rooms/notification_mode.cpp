#include "src/rooms/notification_mode.hpp"

#include <stdexcept>

#include "matrix/push/room_mode.hpp"
#include "matrix/push/rule_requests.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/identifiers.hpp"

namespace velto {

SetNotificationModeArgs SetNotificationModeArgs::read(const CommandCall& call) {
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  return {std::move(room_id), read_optional_string_arg(call.name, "mode", call.payload)};
}

boost::asio::awaitable<std::string> cmd_set_notification_mode(std::shared_ptr<Engine> engine, CommandCall call) {
  auto args = SetNotificationModeArgs::read(call);
  auto client = co_await current_client(*engine);
  // The room is not looked up: a room the client does not know yet may be given a mode too.
  auto room_id = rooms::check_room_id(args.room_id);
  std::optional<matrix::push::RoomMode> mode;
  if (args.mode) {
    mode = matrix::push::mode_from_word(*args.mode);
    if (!mode) throw std::runtime_error("unknown mode " + *args.mode);
  }
  co_await matrix::push::set_room_mode(client, std::move(room_id), mode);
  co_return result_json_null();
}

}  // namespace velto
