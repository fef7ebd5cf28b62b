#pragma once
// Polls in a conversation: create_poll starts one, vote answers one, end_poll closes one. Each
// only sends the poll event through the view's timeline; who voted for what and whether the poll
// has ended are read back from the room's events by the timeline's own tally.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct Engine;

boost::asio::awaitable<std::string> cmd_create_poll(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_vote(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_end_poll(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
