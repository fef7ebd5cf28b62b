#pragma once
// set_notification_mode: a room's own notification mode ("all", "mentions", "mute"), or back to
// the account's default (null).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct SetNotificationModeArgs {
  std::string room_id;
  std::optional<std::string> mode;
  static SetNotificationModeArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_set_notification_mode(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
