#pragma once
// "send_location": a static position posted into a conversation as a location message.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct Engine;

boost::asio::awaitable<std::string> cmd_send_location(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
