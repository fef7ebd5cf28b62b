#include "src/lib/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "src/core/engine.hpp"
#include "src/lib/flags.hpp"
#include "src/lib/results.hpp"

namespace velto {

namespace {

// Every command of the program, by name. Later modules add their rows here.
constexpr CommandRow table[] = {
    {"set_notifications_enabled", nullptr, set_notifications_enabled_command},
    {"open_logs", nullptr, open_logs_command},
};

}  // namespace

std::span<const CommandRow> command_table() { return table; }

const CommandRow* find_command(std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void run_command(const CommandRow& row, const AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call,
                 Respond respond) {
  if (row.run_inline != nullptr) {
    std::string text;
    bool ok = true;
    try {
      text = row.run_inline(app, call);
    } catch (...) {
      ok = false;
      text = util_error_text(std::current_exception());
    }
    respond(ok, std::move(text));
    return;
  }
  if (!engine) {
    respond(false, fmt::format("state not managed for field `engine` on command `{}`. You must call `.manage()` "
                               "before using this command",
                               call.name));
    return;
  }
  runtime::spawn([](AsyncCommand body, std::shared_ptr<Engine> engine, CommandCall call,
                    Respond respond) -> runtime::awaitable<void> {
    std::string text;
    bool ok = true;
    try {
      text = co_await body(std::move(engine), std::move(call));
    } catch (...) {
      ok = false;
      text = util_error_text(std::current_exception());
    }
    respond(ok, std::move(text));
  }(row.async, std::move(engine), std::move(call), std::move(respond)))
      .detach();
}

bool dispatch_command(const AppHandle& app, std::shared_ptr<Engine> engine, CommandCall call, Respond respond) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr) return false;
  run_command(*row, app, std::move(engine), std::move(call), std::move(respond));
  return true;
}

std::string set_notifications_enabled_command(const AppHandle&, const CommandCall& call) {
  set_notifications_enabled(call.payload);
  return result_json_null();
}

std::string open_logs_command(const AppHandle& app, const CommandCall&) {
  auto data_dir = app_data_dir(app);
  if (!data_dir) throw std::runtime_error("unknown path");
  auto logs = *data_dir / "logs";
  // The folder must exist: a deleted log folder is reported, not created again.
  std::error_code ec;
  auto status = std::filesystem::status(logs, ec);
  if (!ec && !std::filesystem::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) throw std::system_error(ec);
  open_path(app, logs.string());
  return result_json_null();
}

}  // namespace velto
