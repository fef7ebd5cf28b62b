/*
 * Drives the dispatcher with a recording app and promises in place of a page, and compares
 * complete answers. The helper call goes by name through dispatch, while run_async wraps a bare
 * coroutine in a row of its own and enters at run_command. Both block until the answer arrives, so
 * a command that never answers hangs its test. The tests share one app object and the process-wide
 * notification flags, and therefore set or clear what they rely on first. The last test reads
 * commands.cpp as text and compares its rows with the live table.
 */
#include "src/lib/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "src/core/engine.hpp"
#include "src/lib/flags.hpp"
#include "src/lib/results.hpp"
#include "src/lib/test_app.hpp"

using nlohmann::json;
using namespace velto;

namespace {

struct Answer {
  bool ok;
  std::string text;
  // Lets the tests compare flag and text in one step, also through an optional.
  bool operator==(const Answer&) const = default;
};

// Dispatches and waits for the one answer; nullopt when the name is not handled.
velto::testing::RecordingApp app;

std::optional<Answer> call(std::string name, Payload payload, std::shared_ptr<Engine> engine = nullptr) {
  std::promise<Answer> answered;
  auto future = answered.get_future();
  // Capturing the promise by reference works because this function does not return before the
  // answer has come, or returns when there will be none.
  bool handled = dispatch(app, std::move(engine), CommandCall{std::move(name), std::move(payload)},
                                  [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
  // Must come before get(): for an unknown name the callback is never run, and waiting on the
  // future would block forever.
  if (!handled) return std::nullopt;
  return future.get();
}

Answer run_async(AsyncCommand body, std::shared_ptr<Engine> engine) {
  std::promise<Answer> answered;
  auto future = answered.get_future();
  // The row need not be in the table, since run_command does no lookup. It may be a local because
  // run_command copies the handler pointer out of it.
  CommandRow row{"test_command", body, nullptr};
  run_command(row, app, std::move(engine), CommandCall{"test_command", json::object()},
              [&answered](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
  return future.get();
}

std::shared_ptr<Engine> test_engine() {
  return engine_new(&app, std::filesystem::temp_directory_path() / "velto-commands-test");
}

}  // namespace

TEST(Dispatcher, MatchesWholeNamesExactly) {
  // Comparing addresses also catches a duplicate name: the second row with that name would find
  // the first one.
  for (const auto& row : command_table()) EXPECT_EQ(find_command(row.name), &row);
  ASSERT_NE(find_command("me"), nullptr);
  // Near misses of real names: other case, a trailing space, a mere prefix, a missing last letter,
  // and the empty name.
  for (const char* name : {"Me", "me ", "m", "Set_notifications_enabled", "set_notifications_enabled ",
                           "set_notifications", "open_log", "OPEN_LOGS", "", "x"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    EXPECT_EQ(call(name, json::object()), std::nullopt) << name;
  }
}

TEST(Dispatcher, InlineCommandAnswersResultOrArgumentError) {
  // The flags are process-wide, so the test sets a known state first and puts it back at the end.
  notification_flags().enabled = true;
  notification_flags().sound = true;
  EXPECT_EQ(call("set_notifications_enabled", json{{"enabled", false}, {"sound", false}}), (Answer{true, "null"}));
  EXPECT_FALSE(notification_flags().enabled);
  EXPECT_FALSE(notification_flags().sound);
  EXPECT_EQ(call("set_notifications_enabled", json{{"enabled", true}, {"sound", 1}}),
            (Answer{false, "invalid args `sound` for command `set_notifications_enabled`: invalid type: integer `1`, "
                           "expected a boolean"}));
  // The failed call asked for enabled = true, yet the flag keeps the false of the first call: the
  // bad sound stopped both stores.
  EXPECT_FALSE(notification_flags().enabled);
  notification_flags().enabled = true;
  notification_flags().sound = true;
}

TEST(Dispatcher, AsyncCommandAnswersFromTheRuntime) {
  auto engine = test_engine();
  struct Case {
    AsyncCommand body;
    Answer expected;
  } cases[] = {
      {[](std::shared_ptr<Engine>, CommandCall) -> runtime::awaitable<std::string> {
         co_return result_json_string_list({"a"});
       },
       {true, "[\"a\"]"}},
      {[](std::shared_ptr<Engine> engine, CommandCall) -> runtime::awaitable<std::string> {
         co_await current_session(*engine);  // nobody signed in
         co_return "unreachable";
       },
       {false, "not signed in"}},
      {[](std::shared_ptr<Engine>, CommandCall) -> runtime::awaitable<std::string> {
         try {
           throw std::runtime_error("connection refused");
         } catch (...) {
           // Attaches the exception being handled as the cause. The expected answer shows the
           // order: outer text, a colon, then the cause.
           std::throw_with_nested(std::runtime_error("server unreachable"));
         }
         // Never reached, but a co_return is what makes this lambda a coroutine. Without it the
         // lambda would be an ordinary function that throws when called instead of when awaited.
         co_return "unreachable";
       },
       {false, "server unreachable: connection refused"}},
      {[](std::shared_ptr<Engine>, CommandCall call) -> runtime::awaitable<std::string> {
         read_string_arg(call.name, "roomId", call.payload);
         co_return "unreachable";
       },
       {false, "invalid args `roomId` for command `test_command`: command test_command missing required key roomId"}},
      {[](std::shared_ptr<Engine>, CommandCall) -> runtime::awaitable<std::string> {
         // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the string cannot be
         // written as JSON and the handler fails while building its result.
         co_return result_json_optional_string(std::string("\xc3"));
       },
       {false, ""}},  // checked by prefix below
  };
  for (auto& c : cases) {
    auto answer = run_async(c.body, engine);
    // An empty expected text marks the case whose message ends in the JSON library's own wording;
    // there just the failure and the prefix are compared.
    if (c.expected.text.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.text.starts_with("JSON error: ")) << answer.text;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
}

TEST(Dispatcher, AsyncCommandWithoutEngineGetsTheStateText) {
  // The body would answer "null" if it ran, so the failed answer also proves that it was not
  // started.
  auto answer = run_async([](std::shared_ptr<Engine>, CommandCall) -> runtime::awaitable<std::string> { co_return "null"; },
                          nullptr);
  EXPECT_EQ(answer, (Answer{false,
                            "state not managed for field `engine` on command `test_command`. You must call "
                            "`.manage()` before using this command"}));
}

TEST(Dispatcher, CommandsThatTakePathsAnswerOnlyTheMainWindow) {
  // A page in another window of the program cannot make it read or write files by path.
  for (const char* name : {"send_files", "save_media"}) {
    // A plain optional is enough here, because the refusal is answered before dispatch_command
    // returns.
    std::optional<Answer> answer;
    shell::Invoke invoke{"second", name, json{{"viewId", "!r:localhost"}, {"files", json::array()}}, false, {},
                         shell::Responder([&](bool ok, std::string text) { answer = Answer{ok, std::move(text)}; })};
    // A refused call still counts as handled; false would mean that nobody has answered it.
    EXPECT_TRUE(dispatch_command(app, std::move(invoke))) << name;
    EXPECT_EQ(answer, (Answer{false, std::string("Command ") + name + " not allowed by ACL"})) << name;
  }
}

TEST(OpenLogs, ShowsTheLogFolderAndReportsAMissingOne) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto data = std::filesystem::temp_directory_path() / ("velto-open-logs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // Asked from the app after the variable is set, so the test need not know which subfolder the
  // app uses.
  auto logs = app.app_data_dir() / "logs";
  std::filesystem::create_directories(logs);
  // Earlier tests may have used the shared app, so the count below has to start from zero.
  app.opened.clear();
  EXPECT_EQ(call("open_logs", json::object()), (Answer{true, "null"}));
  ASSERT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(app.opened[0], logs);

  std::filesystem::remove_all(logs);
  EXPECT_EQ(call("open_logs", json::object()),
            (Answer{false, std::make_error_code(std::errc::no_such_file_or_directory).message()}));
  EXPECT_FALSE(std::filesystem::exists(logs));
  // Still the one entry from the first call: the failed call did not open anything.
  EXPECT_EQ(app.opened.size(), 1u);

  // Without a resolvable data directory: the shell's text, no fallback folder.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::unsetenv("HOME");
  // A relative XDG_DATA_HOME is not a valid setting, and without HOME there is no default to
  // derive, so app_data_dir throws before the log folder is looked at.
  EXPECT_EQ(call("open_logs", json::object()), (Answer{false, "unknown path"}));
  std::filesystem::remove_all(data);
}

// The page's test compares its commands with the table as written in commands.cpp; this keeps that
// reading honest: the rows found in the source are exactly the names dispatched, in order.
TEST(CommandTable, TheSourceRowsAreTheDispatchedNames) {
  // The path comes from the compiler's __FILE__, so the source tree has to be present where the
  // test runs.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "commands.cpp");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto start = source.find("constexpr CommandRow table[] = {");
  ASSERT_NE(start, std::string::npos);
  // Cuts from the declaration to the first closing brace at the start of a line. Renaming the
  // table or changing how it is declared means changing the search text above.
  const std::string body = source.substr(start, source.find("\n};", start) - start);
  std::vector<std::string> written;
  // Takes the first quoted string after an opening brace: {"send_files", cmd_send_files, nullptr,
  // true} gives send_files. A name with a digit or capital would not match, and the comparison
  // below would fail.
  const std::regex row(R"re(\{\s*"([a-z_]+)"\s*,)re");
  for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) written.push_back((*it)[1]);
  std::vector<std::string> dispatched;
  for (const auto& r : command_table()) dispatched.emplace_back(r.name);
  EXPECT_EQ(written, dispatched);
}
