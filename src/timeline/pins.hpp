#pragma once
// The room's pinned messages and links to its events.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

boost::asio::awaitable<std::string> cmd_pinned_ids(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_set_pinned(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_permalink(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
