// The program assembled on the headless shell: set-up, the command bridge, events, the window's
// close-to-tray, the second-instance hand-over and quitting.
#include "src/lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontend/assets.hpp"
#include "shell/headless/headless.hpp"
#include "src/core/engine.hpp"
#include "src/lib/flags.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Starts the whole program on a headless shell for each test, with a data home of its own. The
// quit flag belongs to the process and not to the application, so it is cleared on both sides of a
// test; a test that quits would otherwise change how the next one handles a close.
class Assembled : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    data_home_ = fs::temp_directory_path() / ("velto-setup-test-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(data_home_);
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    ::unsetenv("VELTO_LOG");
    velto::quit_flag = false;
    app_ = std::make_unique<shell::headless::HeadlessApp>(velto::assemble_builder(), velto::shell_build_context());
    app_->start();
  }
  void TearDown() override {
    // The application is destroyed before the directory it works in is deleted.
    app_.reset();
    velto::quit_flag = false;
    fs::remove_all(data_home_);
  }
  // The data home set above plus the application identifier.
  fs::path data_dir() const { return data_home_ / "org.velto.Velto"; }

  fs::path data_home_;
  std::unique_ptr<shell::headless::HeadlessApp> app_;
};

}  // namespace

// Follows the start from end to end: embedded configuration, engine paths below the data
// directory, the first log line and the tray. The three menu entries are open, separator and quit.
TEST_F(Assembled, SetupWritesTheLogRegistersTheEngineAndBuildsTheTray) {
  // The context comes from the embedded configuration.
  EXPECT_EQ(app_->context().package.version, "0.5.5");
  EXPECT_EQ(app_->context().main_window.width, 1180);
  EXPECT_FALSE(app_->context().window_icon_png.empty());

  auto engine = app_->state<velto::Engine>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->data_dir, data_dir());
  EXPECT_EQ(engine->session_path, data_dir() / "session.json");

  // The log subscriber is process-wide and installed once; the start-up line went to the file.
  std::ifstream log(data_dir() / "logs" / "velto.log");
  std::string first;
  std::getline(log, first);
  EXPECT_TRUE(first.ends_with(" INFO velto_desktop_lib: Velto 0.5.5 starting")) << first;

  auto tray = app_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main");
  EXPECT_EQ(tray->menu.size(), 3u);
}

// Sends invocations through the assembled handler and compares the exact answer texts: success, a
// wrong argument type, a bytes payload, unknown names and a window that is not permitted.
TEST_F(Assembled, CommandsAnswerThroughTheBridge) {
  auto ok = app_->invoke("main", "set_notifications_enabled", json{{"enabled", false}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "null");
  EXPECT_FALSE(velto::notification_flags().enabled);
  // The flags outlive this application, so the change is undone for whatever runs next in the
  // process.
  velto::notification_flags().enabled = true;

  auto bad = app_->invoke("main", "set_notifications_enabled", json{{"enabled", "x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text,
            "invalid args `enabled` for command `set_notifications_enabled`: invalid type: string \"x\", expected a "
            "boolean");

  // A bytes payload has no named keys, so looking up `enabled` fails before any value is examined.
  auto bytes = app_->invoke_bytes("main", "set_notifications_enabled", "\x01\x02");
  EXPECT_EQ(bytes.text,
            "invalid args `enabled` for command `set_notifications_enabled`: command set_notifications_enabled "
            "expected a value for key enabled but the IPC call used a bytes payload");

  // Names are matched exactly: a capital letter or a trailing space makes a different command.
  for (const char* name : {"x", "Open_logs", "open_logs "}) {
    auto unknown = app_->invoke("main", name);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, std::string("Command ") + name + " not found");
  }

  // Commands that take file paths from the page answer only the main window.
  for (const char* command : {"save_media"}) {
    // Both calls send the same arguments. The other window is refused by the access list, while
    // the main window gets through to the command, which stops because no account is signed in.
    auto other = app_->invoke("settings", command, json{{"token", "0123456789abcdef"}, {"path", "/tmp/x"}});
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.text, std::string("Command ") + command + " not allowed by ACL");
    auto main = app_->invoke("main", command, json{{"token", "0123456789abcdef"}, {"path", "/tmp/x"}});
    EXPECT_EQ(main.text, "not signed in");
  }

  auto logs = app_->invoke("main", "open_logs");
  EXPECT_TRUE(logs.ok) << logs.text;
  EXPECT_EQ(app_->opened_paths(), std::vector<fs::path>{data_dir() / "logs"});
}

// Walks through one session in order: the close hides the window, the second launch brings it
// back, and quitting from the tray ends the program with code 0.
TEST_F(Assembled, CloseHidesSecondLaunchHandsOverQuitExits) {
  // The window has to survive as hidden, with no exit code set, or the later launch would have
  // nothing to show.
  app_->user_close("main");
  EXPECT_TRUE(app_->window("main").exists);
  EXPECT_FALSE(app_->window("main").visible);
  EXPECT_FALSE(app_->exit_code());

  // The last two arguments both qualify as links; only the earlier one is handed over, so exactly
  // one event is expected.
  app_->second_launch({"/usr/bin/velto", "--option", "matrix:r/room:example.org", "https://matrix.to/#/#a:b"}, "/");
  app_->run_pending();
  EXPECT_TRUE(app_->window("main").visible);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "open_link");
  EXPECT_EQ(events[0].second, json("matrix:r/room:example.org"));

  app_->tray_menu_click("quit");
  app_->run_pending();
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(velto::quit_flag.load());
}
