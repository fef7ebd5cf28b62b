#pragma once
// Who else is typing in a room with an open live view ("typing" events), and the user's own
// typing notices.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "src/lib/commands.hpp"

namespace matrix {
class Client;
}

namespace velto {

// The name shown for a typing user: the member's display name (even an empty one) when the room's
// state has one, else the user id's localpart.
std::string typing_name(std::string_view user_id, const std::optional<std::string>& display_name);

// Starts the task that emits "typing" {"roomId", "users"} for every typing list of the room.
runtime::TaskHandle start_typing_watcher(shell::AppHandle* app, std::shared_ptr<matrix::Client> client,
                                         std::string room_id);

boost::asio::awaitable<std::string> cmd_typing(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
