#pragma once
// set_ignored and ignored_users: the account's list of ignored users.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct SetIgnoredArgs {
  std::string user_id;
  bool ignored = false;
  static SetIgnoredArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_set_ignored(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_ignored_users(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
