#pragma once
// Changing another member's membership (invite, kick, ban) and forgetting a left room. Leaving
// a room is defined with the command list (src/lib/leave_room).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct InviteArgs {
  std::string room_id;
  std::string user_id;
  static InviteArgs read(const CommandCall& call);
};

// kick and ban.
struct RemoveMemberArgs {
  std::string room_id;
  std::string user_id;
  std::optional<std::string> reason;
  static RemoveMemberArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_invite(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_kick(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_ban(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_forget_room(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
