#pragma once
// set_room_name and set_room_topic.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

// The room and one text: the name or the topic.
struct RoomTextArgs {
  std::string room_id;
  std::string text;
  static RoomTextArgs read(const CommandCall& call, std::string_view text_key);
};

boost::asio::awaitable<std::string> cmd_set_room_name(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_set_room_topic(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
