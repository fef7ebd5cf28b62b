#pragma once
// space_children: the rooms and subspaces of one space, from the server's space hierarchy (a
// few pages at most), as directory entries.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "src/lib/commands.hpp"

namespace velto {

// At most this many hierarchy pages per call.
inline constexpr std::size_t space_children_page_budget = 5;

boost::asio::awaitable<std::string> cmd_space_children(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
