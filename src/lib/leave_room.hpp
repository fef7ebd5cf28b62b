#pragma once
// leave_room: leaves a room or a space, or declines an invitation; the rooms it replaced that
// the user is still in are left with it.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

boost::asio::awaitable<std::string> cmd_leave_room(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
