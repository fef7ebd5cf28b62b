#pragma once
// enable_encryption: turns on end-to-end encryption in a room for good.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

boost::asio::awaitable<std::string> cmd_enable_encryption(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
