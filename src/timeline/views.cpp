/*
 * Keeps a session's open conversation views in a registry attached to its client, keyed by view
 * id, and answers the page's open, close, paginate and mark-read commands. Opening builds a
 * timeline, spawns a task that streams its items and, for a live view, starts a typing watcher
 * stored on the session; the view is registered last, so an open that throws while resolving its
 * room or target leaves no view behind. Commands that act on a timeline get it through find_view,
 * which may open it first. Closing and sign-out take entries out of the maps under their locks and
 * abort the tasks afterwards.
 */
#include "src/timeline/views.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>

#include "matrix/client.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/timeline/typing.hpp"
#include "runtime/executor.hpp"
#include "src/core/engine.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/lookup.hpp"
#include "src/timeline/item_stream.hpp"
#include "src/timeline/typing.hpp"

namespace velto {

namespace tl = matrix::timeline;
using nlohmann::json;

namespace {

// Gives an empty string when the client has no user id, so callers need no check of their own.
std::string own_user_id(const matrix::Client& client) {
  auto id = client.user_id();
  return id ? id->str() : std::string();
}

// Takes the shared pointer by value: the coroutine runs detached and must keep the timeline alive
// even if the view is closed meanwhile.
runtime::awaitable<void> paginate_view_on_open(std::shared_ptr<tl::Timeline> timeline) {
  try {
    co_await timeline->paginate_backwards(kPageSize);
  } catch (const std::exception&) {
    // The page pages back by itself.
  }
}

// The session's open views, kept with its client (so they end with the session), and the locks
// that make the opens of one view id run one after another.
struct ViewRegistry {
  Guarded<std::unordered_map<std::string, OpenView>> views;
  // Shared pointers let an open hold on to its mutex after the map's lock is released. Closing a
  // view leaves its mutex here, so a later open of the same id uses the same one.
  Guarded<std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>>> opens;
};

// The static mutex makes the check and the creation one step. Without it, two first callers could
// each attach a registry, and views put in the replaced one would be lost.
std::shared_ptr<ViewRegistry> registry(matrix::Client& client) {
  static std::mutex creating;
  std::lock_guard guard(creating);
  auto r = client.extension<ViewRegistry>();
  if (!r) {
    r = std::make_shared<ViewRegistry>();
    client.set_extension(r);
  }
  return r;
}

// Accepts "!room:example.org" but not "!room:example.org|pinned" or "". The empty check has to
// come first, because front() on an empty string is undefined.
bool is_bare_room_id(const std::string& view_id) {
  return !view_id.empty() && view_id.front() == '!' && view_id.find('|') == std::string::npos;
}

}  // namespace

// If the id is already open, the room, kind and target arguments are ignored. A kind that matches
// no branch keeps the default focus; it still loads history but gets no typing watcher.
runtime::awaitable<void> open_view(Engine& engine, std::string view_id, std::string room_id, std::string kind,
                                   std::optional<std::string> target) {
  auto session = co_await current_session(engine);
  auto reg = registry(*session->client);

  // One open per view id at a time: a second open waits and then finds the view open.
  std::shared_ptr<runtime::AsyncMutex> opening;
  {
    // This lock covers only fetching or creating the per-id mutex. Waiting for that mutex while
    // holding it would hold up opens of every other id.
    auto guard = co_await reg->opens.mutex.lock();
    auto& slot = reg->opens.value[view_id];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    opening = slot;
  }
  // Held to the end of the coroutine, across the timeline build, so the lookup below and the
  // registration at the end act as one step for this id.
  auto open_guard = co_await opening->lock();

  std::shared_ptr<tl::Timeline> existing;
  {
    auto guard = co_await reg->views.mutex.lock();
    if (auto it = reg->views.value.find(view_id); it != reg->views.value.end()) existing = it->second.timeline;
  }
  if (existing) {
    emit_timeline_items(engine.app, view_id, existing->items(), own_user_id(*session->client));
    co_return;
  }

  // The room is resolved before the target is checked, so an unknown room is reported even when
  // the target is missing too.
  auto room = co_await find_room(engine, room_id);
  tl::TimelineFocus focus;
  if (kind == "event") {
    if (!target) throw std::runtime_error("no event");
    focus.kind = tl::FocusKind::event;
    focus.event_id = matrix::core::EventId::parse(*target).str();
  } else if (kind == "thread") {
    if (!target) throw std::runtime_error("no thread root");
    focus.kind = tl::FocusKind::thread;
    focus.event_id = matrix::core::EventId::parse(*target).str();
  } else if (kind == "pinned") {
    focus.kind = tl::FocusKind::pinned;
  }
  std::string id_prefix = view_id + ":";
  auto timeline = co_await tl::Timeline::build(room.client, room.room_id, focus, std::move(id_prefix));
  const std::string own_id = own_user_id(*room.client);

  // subscribe() runs while the captures are evaluated, before the first page is requested below,
  // so the subscription is in place when that page's items arrive.
  auto item_task = runtime::spawn(
      [app = engine.app, view_id, own_id, sub = timeline->subscribe()]() mutable -> runtime::awaitable<void> {
        co_await stream_view_items(app, view_id, own_id, std::move(sub));
      });
  if (kind != "pinned") runtime::spawn(paginate_view_on_open(timeline)).detach();
  if (kind == "live") {
    auto typing = start_typing_watcher(engine.app, room.client, room.room_id);
    auto guard = co_await session->typing_map.mutex.lock();
    session->typing_map.value[view_id].push_back(std::move(typing));
  }
  runtime::TaskHandle replaced;
  {
    auto guard = co_await reg->views.mutex.lock();
    // For a new id this creates an empty entry, so the handle moved out is a default one and
    // aborting it must be harmless. The abort waits until the lock is released.
    auto& slot = reg->views.value[view_id];
    replaced = std::move(slot.item_task);
    slot = OpenView{room_id, timeline, std::move(item_task)};
  }
  replaced.abort();
}

// Having no session counts as already closed, so a close after sign-out returns quietly. An id
// that is not open is no error either.
runtime::awaitable<void> close_view(Engine& engine, std::string view_id) {
  std::shared_ptr<EngineSession> session;
  try {
    session = co_await current_session(engine);
  } catch (const std::exception&) {
    co_return;
  }
  auto reg = registry(*session->client);
  std::optional<OpenView> view;
  {
    auto guard = co_await reg->views.mutex.lock();
    if (auto it = reg->views.value.find(view_id); it != reg->views.value.end()) {
      // Moved out so the task can be aborted outside the lock. A command that already holds the
      // timeline keeps it alive through its own pointer.
      view = std::move(it->second);
      reg->views.value.erase(it);
    }
  }
  if (view) view->item_task.abort();
  std::vector<runtime::TaskHandle> typing;
  {
    auto guard = co_await session->typing_map.mutex.lock();
    if (auto it = session->typing_map.value.find(view_id); it != session->typing_map.value.end()) {
      typing = std::move(it->second);
      session->typing_map.value.erase(it);
    }
  }
  for (auto& task : typing) task.abort();
}

runtime::awaitable<std::shared_ptr<tl::Timeline>> find_view(Engine& engine, std::string view_id) {
  auto session = co_await current_session(engine);
  auto reg = registry(*session->client);
  // Capturing by reference is fine here because each call is awaited at once, while this
  // coroutine's locals still exist.
  auto lookup = [&]() -> runtime::awaitable<std::shared_ptr<tl::Timeline>> {
    auto guard = co_await reg->views.mutex.lock();
    auto it = reg->views.value.find(view_id);
    co_return it == reg->views.value.end() ? nullptr : it->second.timeline;
  };
  if (auto timeline = co_await lookup()) co_return timeline;
  if (!is_bare_room_id(view_id)) throw std::runtime_error("This conversation isn't open");
  std::string room_id = view_id, kind = "live";
  std::optional<std::string> no_target;
  co_await open_view(engine, view_id, std::move(room_id), std::move(kind), std::move(no_target));
  // open_view returns no timeline, so the map is read again; a close in between can have removed
  // the view, which ends in the error below.
  if (auto timeline = co_await lookup()) co_return timeline;
  throw std::runtime_error("This conversation isn't open");
}

// Works on the session it is given, not on the engine's current one. Without a client there is no
// registry to empty, but typing watchers are still stopped.
runtime::awaitable<void> stop_conversation_tasks(EngineSession& session) {
  std::unordered_map<std::string, OpenView> views;
  if (session.client) {
    auto reg = registry(*session.client);
    auto guard = co_await reg->views.mutex.lock();
    views = std::move(reg->views.value);
    // A moved-from map has an unspecified content, so clearing it guarantees that no entry
    // remains.
    reg->views.value.clear();
  }
  for (auto& [id, view] : views) view.item_task.abort();
  std::unordered_map<std::string, std::vector<runtime::TaskHandle>> typing;
  {
    auto guard = co_await session.typing_map.mutex.lock();
    typing = std::move(session.typing_map.value);
    session.typing_map.value.clear();
  }
  for (auto& [id, tasks] : typing)
    for (auto& task : tasks) task.abort();
}

runtime::awaitable<std::string> cmd_open_view(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto room_id = read_string_arg(call.name, "roomId", call.payload);
  auto kind = read_string_arg(call.name, "kind", call.payload);
  auto target = read_optional_string_arg(call.name, "target", call.payload);
  co_await open_view(*engine, std::move(view_id), std::move(room_id), std::move(kind), std::move(target));
  co_return result_json_null();
}

runtime::awaitable<std::string> cmd_close_view(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  co_await close_view(*engine, std::move(view_id));
  co_return result_json_null();
}

// A bare room id that is not open is opened as a live view before paging. The boolean from the
// timeline goes back to the page as plain JSON.
runtime::awaitable<std::string> cmd_paginate(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto forwards = read_bool_arg(call.name, "forwards", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  bool edge = false;
  if (forwards) edge = co_await timeline->paginate_forwards(kPageSize);
  else edge = co_await timeline->paginate_backwards(kPageSize);
  co_return result_json(json(edge));
}

runtime::awaitable<std::string> cmd_mark_read(std::shared_ptr<Engine> engine, CommandCall call) {
  auto view_id = read_string_arg(call.name, "viewId", call.payload);
  auto is_private = read_bool_arg(call.name, "private", call.payload);
  auto timeline = co_await find_view(*engine, std::move(view_id));
  // In Matrix, "m.read" is shown to the other room members, while "m.read.private" is not.
  std::string receipt_type = is_private ? "m.read.private" : "m.read";
  co_await timeline->mark_read(std::move(receipt_type));
  co_return result_json_null();
}

}  // namespace velto
