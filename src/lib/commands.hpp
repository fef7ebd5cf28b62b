#pragma once
// The command table: one row per backend command the page may invoke by name. A name that is not
// in the table is not handled and the shell answers "Command <name> not found".
//
// Adding a command: write its handler in its own module and add one row to the table in
// commands.cpp. An asynchronous handler is a coroutine that reads its arguments from the call and
// returns JSON text (see args.hpp and results.hpp); whatever it throws is answered with
// util_error_text. It runs on the runtime's workers, never on the main thread:
//
//   runtime::awaitable<std::string> cmd_set_room_name(std::shared_ptr<Engine> engine, CommandCall call) {
//     auto room_id = read_string_arg(call.name, "roomId", call.payload);
//     auto name = read_string_arg(call.name, "name", call.payload);
//     auto client = co_await current_client(*engine);
//     ...
//     co_return result_json_null();
//   }
//   ... {"set_room_name", cmd_set_room_name} ...
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/executor.hpp"
#include "shell/shell.hpp"
#include "src/lib/args.hpp"

namespace velto {

struct Engine;

// One invocation: the command name and its arguments.
struct CommandCall {
  std::string name;
  Payload payload;
};

using AsyncCommand = runtime::awaitable<std::string> (*)(std::shared_ptr<Engine> engine, CommandCall call);
// Answers a call once: ok with JSON text, or failed with the error text.
using Respond = std::function<void(bool ok, std::string text)>;

// Small commands run on the main thread, without the engine. They answer through `respond`
// (possibly later, from a shell callback); what they throw is answered with util_error_text.
using InlineCommand = void (*)(shell::AppHandle& app, const CommandCall& call, const Respond& respond);

struct CommandRow {
  std::string_view name;
  AsyncCommand async = nullptr;
  InlineCommand run_inline = nullptr;
  // Commands that read or write files at paths the page names answer only the main window.
  bool main_window_only = false;
};

std::span<const CommandRow> command_table();
// Exact, case-sensitive, whole-name match; nullptr when the name is not in the table.
const CommandRow* find_command(std::string_view name);

// Runs `row` for `call`: inline rows answer before returning; asynchronous rows are spawned on the
// runtime, detached, and answer when their body ends. `engine` is null when none is registered.
void run_command(const CommandRow& row, shell::AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call,
                 Respond respond);

// Dispatches one call: false (nothing answered) when the name is not in the table.
bool dispatch(shell::AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call, Respond respond);

// The shell's invoke handler: the engine comes from the state registry. A main-window-only command
// called from another window is refused as the shell refuses commands outside a window's ACL.
bool dispatch_command(shell::AppHandle& app, shell::Invoke invoke);

// The two inline commands.
void set_notifications_enabled_command(shell::AppHandle& app, const CommandCall& call, const Respond& respond);
void open_logs_command(shell::AppHandle& app, const CommandCall& call, const Respond& respond);

}  // namespace velto
