/*
 * Maps command names to handlers and answers calls through a Respond callback. A shell invocation
 * enters at dispatch_command, which applies the window rule and turns the body into a Payload;
 * dispatch then looks up the row and run_command executes it. An inline row runs on the calling
 * thread, while an asynchronous row becomes a detached coroutine that owns the engine reference,
 * the call and the callback. What a handler throws becomes a failed answer. A false result means
 * the name is unknown and nothing was answered, so the caller still has to do it.
 */
#include "src/lib/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "shell/core/router.hpp"
#include "src/core/browser_sign_in.hpp"
#include "src/core/engine.hpp"
#include "src/core/session.hpp"
#include "src/lib/flags.hpp"
#include "src/lib/leave_room.hpp"
#include "src/lib/window.hpp"
#include "src/lib/results.hpp"
#include "src/rooms/create.hpp"
#include "src/rooms/direct.hpp"
#include "src/rooms/directory.hpp"
#include "src/rooms/encryption.hpp"
#include "src/rooms/ignored.hpp"
#include "src/rooms/join.hpp"
#include "src/rooms/marks.hpp"
#include "src/rooms/members.hpp"
#include "src/rooms/membership.hpp"
#include "src/rooms/name_topic.hpp"
#include "src/rooms/notification_mode.hpp"
#include "src/rooms/room_info.hpp"
#include "src/rooms/space_children.hpp"
#include "src/timeline/files.hpp"
#include "src/timeline/link_preview.hpp"
#include "src/timeline/live_location.hpp"
#include "src/timeline/location.hpp"
#include "src/timeline/pins.hpp"
#include "src/timeline/polls.hpp"
#include "src/timeline/send.hpp"
#include "src/timeline/threads.hpp"
#include "src/timeline/typing.hpp"
#include "src/timeline/views.hpp"

namespace velto {

namespace {

// Every command of the program, by name. Later modules add their rows here.
constexpr CommandRow table[] = {
    {"set_notifications_enabled", nullptr, set_notifications_enabled_command},
    {"open_logs", nullptr, open_logs_command},
    {"discover", cmd_discover},
    {"login_password", cmd_login_password},
    {"login_oauth", cmd_login_oauth},
    {"restore", cmd_restore},
    {"logout", cmd_logout},
    {"me", cmd_me},
    {"open_view", cmd_open_view},
    {"close_view", cmd_close_view},
    {"paginate", cmd_paginate},
    {"mark_read", cmd_mark_read},
    {"send_message", cmd_send_message},
    {"edit_message", cmd_edit_message},
    {"react", cmd_react},
    {"redact", cmd_redact},
    {"retry_send", cmd_retry_send},
    {"typing", cmd_typing},
    {"pinned_ids", cmd_pinned_ids},
    {"set_pinned", cmd_set_pinned},
    {"permalink", cmd_permalink},
    {"threads", cmd_threads},
    {"create_poll", cmd_create_poll},
    {"vote", cmd_vote},
    {"end_poll", cmd_end_poll},
    {"create_room", cmd_create_room},
    {"join_room", cmd_join_room},
    {"start_dm", cmd_start_dm},
    {"search_users", cmd_search_users},
    {"public_rooms", cmd_public_rooms},
    {"invite", cmd_invite},
    {"leave_room", cmd_leave_room},
    {"forget_room", cmd_forget_room},
    {"kick", cmd_kick},
    {"ban", cmd_ban},
    {"set_room_name", cmd_set_room_name},
    {"set_room_topic", cmd_set_room_topic},
    {"enable_encryption", cmd_enable_encryption},
    {"set_favourite", cmd_set_favourite},
    {"set_low_priority", cmd_set_low_priority},
    {"set_marked_unread", cmd_set_marked_unread},
    {"set_ignored", cmd_set_ignored},
    {"ignored_users", cmd_ignored_users},
    {"set_notification_mode", cmd_set_notification_mode},
    {"members", cmd_members},
    {"room_info", cmd_room_info},
    {"space_children", cmd_space_children},
    {"send_files", cmd_send_files, nullptr, true},
    {"send_location", cmd_send_location},
    {"save_media", cmd_save_media, nullptr, true},
    {"link_preview", cmd_link_preview},
    {"start_live_location", cmd_start_live_location},
    {"update_live_location", cmd_update_live_location},
    {"stop_live_location", cmd_stop_live_location},
    {"live_location_rooms", cmd_live_location_rooms},
};

}  // namespace

// The span and the pointers from find_command refer to a static array, so they stay valid for the
// whole run. Rows keep their source order, which a test compares with the text of this file.
std::span<const CommandRow> command_table() { return table; }

const CommandRow* find_command(std::string_view name) {
  // The loop must bind by reference, since the address of the row is returned. If two rows had the
  // same name, the first would win.
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void run_command(const CommandRow& row, shell::AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call,
                 Respond respond) {
  // Inline rows are handled before the engine check, so they work with a null engine. A row with
  // both handlers set would run inline.
  if (row.run_inline != nullptr) {
    try {
      // An inline command must throw only before it has answered, because the catch below answers
      // as well.
      row.run_inline(app, call, respond);
    } catch (...) {
      respond(false, util_error_text(std::current_exception()));
    }
    return;
  }
  // Checked here so that asynchronous bodies can dereference the engine without a test of their
  // own.
  if (!engine) {
    respond(false, fmt::format("state not managed for field `engine` on command `{}`. You must call `.manage()` "
                               "before using this command",
                               call.name));
    return;
  }
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine frame, whereas captures would live in the temporary lambda object, which is gone
  // while the detached coroutine may still be running. The handler pointer is copied too, so the
  // row is not needed afterwards.
  runtime::spawn([](AsyncCommand body, std::shared_ptr<Engine> engine, CommandCall call,
                    Respond respond) -> runtime::awaitable<void> {
    std::string text;
    bool ok = true;
    try {
      // The body takes over the engine reference and keeps the engine alive while it runs.
      text = co_await body(std::move(engine), std::move(call));
    } catch (...) {
      ok = false;
      text = util_error_text(std::current_exception());
    }
    // Stands outside the try so that an exception from the callback itself is not answered a
    // second time.
    respond(ok, std::move(text));
  }(row.async, std::move(engine), std::move(call), std::move(respond)))
      .detach();
}

bool dispatch(shell::AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call, Respond respond) {
  // The lookup has to come before the call is moved away. The row lies in the static table and
  // does not depend on the call's name.
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  run_command(*row, app, std::move(engine), std::move(call), std::move(respond));
  return true;
}

bool dispatch_command(shell::AppHandle& app, shell::Invoke invoke) {
  const CommandRow* row = find_command(invoke.command);
  if (row == nullptr) return false;
  // This is the one place that knows the calling window; dispatch and run_command are not told.
  // The refusal is itself an answer, hence true: for send_files from a window named "second" the
  // page gets the ACL text and the handler does not run.
  if (row->main_window_only && invoke.window != main_window) {
    invoke.responder.reject(shell::core::acl_denied_text(invoke.command));
    return true;
  }
  Payload payload;
  // A raw body is copied into a byte vector, which makes the readers report a bytes payload.
  // Otherwise the JSON value is moved over unchanged.
  if (invoke.bytes)
    payload = std::vector<std::uint8_t>(invoke.body.begin(), invoke.body.end());
  else
    payload = std::move(invoke.payload);
  // An asynchronous answer can come after this function has returned and invoke is gone, so the
  // callback holds its own copy of the responder.
  shell::Responder responder = invoke.responder;
  return dispatch(app, app.state<Engine>(), CommandCall{std::move(invoke.command), std::move(payload)},
                  [responder](bool ok, std::string text) {
                    if (ok)
                      responder.resolve(std::move(text));
                    else
                      responder.reject(std::move(text));
                  });
}

void set_notifications_enabled_command(shell::AppHandle&, const CommandCall& call, const Respond& respond) {
  // A bad argument throws here, before the answer, and run_command reports it.
  set_notifications_enabled(call.payload);
  respond(true, result_json_null());
}

void open_logs_command(shell::AppHandle& app, const CommandCall&, const Respond& respond) {
  // No fallback to the temporary log folder: without a data directory there is nothing to show.
  auto logs = app.app_data_dir() / "logs";  // throws shell::Error("unknown path")
  // The folder must exist: a deleted log folder is reported, not created again.
  std::error_code ec;
  auto status = std::filesystem::status(logs, ec);
  // A missing folder may be reported as a not-found status without an error code, so that case is
  // given the matching code by hand and both take the same path below.
  if (!ec && !std::filesystem::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  // Thrown without extra text, so the answer is just the system's message for the code.
  if (ec) throw std::system_error(ec);
  // The callback copies respond, because the reference parameter may no longer be valid when the
  // shell reports back.
  app.open_path(logs, [respond](std::optional<std::string> error) {
    if (error)
      respond(false, std::move(*error));
    else
      respond(true, result_json_null());
  });
}

}  // namespace velto
