/*
 * Declares the commands that turn one mark of a room on or off; all three read the same arguments,
 * the room and the wanted state, so clearing a mark is the same call with on false.
 */
#pragma once
// set_favourite, set_low_priority and set_marked_unread.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct RoomFlagArgs {
  std::string room_id;
  bool on = false;
  static RoomFlagArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_set_favourite(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_set_low_priority(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_set_marked_unread(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
