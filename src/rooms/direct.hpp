#pragma once
// start_dm: the direct chat with one user, found again or created encrypted.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

struct StartDmArgs {
  std::string user_id;
  static StartDmArgs read(const CommandCall& call);
};

boost::asio::awaitable<std::string> cmd_start_dm(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
