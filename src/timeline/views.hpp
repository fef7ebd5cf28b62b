#pragma once
// The conversation views the page opens: one timeline of a room per view id (its live
// conversation, the context of one event, one thread, or its pinned messages), the task that sends
// each view's items to the page as "timeline", the first page of history, and the lookup every
// conversation command uses.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/timeline/timeline.hpp"
#include "runtime/task.hpp"
#include "src/lib/commands.hpp"

namespace velto {

struct Engine;
struct EngineSession;

// One open conversation view: its room, its timeline (shared with the commands acting on it) and
// the task that sends its items to the page.
struct OpenView {
  std::string room_id;
  std::shared_ptr<matrix::timeline::Timeline> timeline;
  runtime::TaskHandle item_task;
};

// Events of each history page.
inline constexpr std::uint16_t kPageSize = 40;

// Opens the view (or, when it is open, sends its current items once).
boost::asio::awaitable<void> open_view(Engine& engine, std::string view_id, std::string room_id, std::string kind,
                                       std::optional<std::string> target);
boost::asio::awaitable<void> close_view(Engine& engine, std::string view_id);
// The view's timeline; a bare room id that is not open is opened as the room's live view.
boost::asio::awaitable<std::shared_ptr<matrix::timeline::Timeline>> find_view(Engine& engine, std::string view_id);

// At sign-out: aborts every view's item task and every typing watcher of the session.
boost::asio::awaitable<void> stop_conversation_tasks(EngineSession& session);

boost::asio::awaitable<std::string> cmd_open_view(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_close_view(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_paginate(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_mark_read(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
