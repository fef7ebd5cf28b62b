#pragma once
// The commands that write into a conversation: send_message, edit_message and react, redact
// and retry_send. Each finds the view, builds what goes out, and queues it in the room's send
// queue; the page sees the local echo and its send state through the view's "timeline" events.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct Engine;

boost::asio::awaitable<std::string> cmd_send_message(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_edit_message(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_react(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_redact(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_retry_send(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
