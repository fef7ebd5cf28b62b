#pragma once
// Live location sharing from the page: a share per room started for a number of minutes, its
// positions, its stop, and the rooms this session shares in. Each share started here has a timer
// that ends it on the server when its time is up, whether or not the page still sends positions.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct EngineSession;

// At sign-out, while the session can still reach the server: stops every share this session
// started and aborts its timer. A stop that fails is logged with its room and reason.
boost::asio::awaitable<void> stop_live_shares(EngineSession& session);

boost::asio::awaitable<std::string> cmd_start_live_location(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_update_live_location(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_stop_live_location(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_live_location_rooms(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
