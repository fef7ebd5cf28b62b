#pragma once
// The threads panel: the threads of a room, one row each.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "matrix/timeline/thread_list.hpp"
#include "src/lib/commands.hpp"

namespace velto {

// Pages asked of the server per call.
inline constexpr int kThreadPages = 3;

// One row: every key present, absent values null, keys in the order the page documents.
nlohmann::ordered_json thread_row_json(const matrix::timeline::ThreadListItem& item);

boost::asio::awaitable<std::string> cmd_threads(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
