/*
 * Drives the window and tray handlers directly with hand-made events and a RecordingApp, then
 * compares the recorded calls and emitted events. Quit behaviour goes through the process-wide
 * quit_flag, so the test that touches it sets it before and clears it after.
 */
#include "src/lib/window.hpp"

#include <gtest/gtest.h>

#include "src/lib/flags.hpp"
#include "src/lib/test_app.hpp"

using velto::testing::RecordingApp;
using Calls = std::vector<std::string>;

TEST(Window, CloseOfMainHidesUntilQuit) {
  RecordingApp app;
  velto::quit_flag = false;
  shell::WindowEvent close(shell::WindowEvent::Kind::close_requested, "main");
  velto::on_window_event(app, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(app.calls, Calls{"hide main"});

  // Neither another window's close request nor another kind of event on the main window may be
  // held back or add a call.
  shell::WindowEvent other(shell::WindowEvent::Kind::close_requested, "call-1");
  velto::on_window_event(app, other);
  EXPECT_FALSE(other.close_prevented());
  shell::WindowEvent focus(shell::WindowEvent::Kind::focused, "main");
  velto::on_window_event(app, focus);
  EXPECT_EQ(app.calls, Calls{"hide main"});

  // "Quit Velto": the flag goes up, the exit is asked for with 0, and a close is no longer held.
  velto::on_tray_menu_event(app, "quit");
  EXPECT_TRUE(velto::quit_flag.load());
  EXPECT_EQ(app.exit_code, 0);
  shell::WindowEvent late(shell::WindowEvent::Kind::close_requested, "main");
  velto::on_window_event(app, late);
  EXPECT_FALSE(late.close_prevented());
  // Cleared again because the flag is shared by the tests of this process.
  velto::quit_flag = false;
}

// Runs each click variant against a fresh handle, then the menu entries, then the tray description
// itself.
TEST(Window, TrayBringsTheWindowBackOnlyOnLeftRelease) {
  const Calls shown{"show main", "unminimize main", "focus main"};
  using K = shell::TrayIconEvent::Kind;
  // Only the first row meets all three conditions. The others each change one of them: the button
  // state, the button or the kind of event.
  struct Case {
    shell::TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{K::click, shell::MouseButton::left, shell::ButtonState::up, 0, 0, ""}, true},
      {{K::click, shell::MouseButton::left, shell::ButtonState::down, 0, 0, ""}, false},
      {{K::click, shell::MouseButton::right, shell::ButtonState::up, 0, 0, ""}, false},
      {{K::click, shell::MouseButton::middle, shell::ButtonState::up, 0, 0, ""}, false},
      {{K::double_click, shell::MouseButton::left, shell::ButtonState::up, 0, 0, ""}, false},
      {{K::enter, shell::MouseButton::left, shell::ButtonState::up, 0, 0, ""}, false},
  };
  for (const auto& c : cases) {
    // A new handle per row, so that calls from one event cannot make the next row pass or fail.
    RecordingApp app;
    velto::on_tray_icon_event(app, c.event);
    EXPECT_EQ(app.calls, c.shows ? shown : Calls{});
  }
  RecordingApp app;
  velto::on_tray_menu_event(app, "open");
  EXPECT_EQ(app.calls, shown);
  // An unknown id neither adds calls to those of "open" nor asks for an exit.
  velto::on_tray_menu_event(app, "other");
  EXPECT_EQ(app.calls, shown);
  EXPECT_FALSE(app.exit_code);

  auto spec = velto::tray_spec(app.context());
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Velto");
  EXPECT_FALSE(spec.menu_on_left_click);
  ASSERT_EQ(spec.menu.size(), 3u);
  EXPECT_EQ(spec.menu[0].id, "open");
  EXPECT_EQ(spec.menu[0].label, "Open Velto");
  EXPECT_TRUE(spec.menu[1].separator);
  EXPECT_EQ(spec.menu[2].id, "quit");
  EXPECT_EQ(spec.menu[2].label, "Quit Velto");
}

// Covers the four combinations that matter for a later launch: several links, none, and a link
// with or without a main window.
TEST(Window, SecondInstanceShowsAndHandsOverTheLink) {
  RecordingApp app;
  std::vector<nlohmann::json> received;
  // Listens inside the program as well, to see that the same event reaches both the pages and
  // native listeners.
  app.listen("open_link", [&](const nlohmann::json& payload) { received.push_back(payload); });
  velto::on_second_instance(app, {"/usr/bin/velto", "--x", "matrix:r/a:b", "https://matrix.to/#/#c:d"}, "/");
  EXPECT_EQ(app.calls, (Calls{"show main", "unminimize main", "focus main"}));
  ASSERT_EQ(app.events.size(), 1u);
  // Pages get JSON text, hence the quotes inside the string, while the listener below receives the
  // parsed value.
  EXPECT_EQ(app.events[0], (std::pair<std::string, std::string>{"open_link", "\"matrix:r/a:b\""}));
  EXPECT_EQ(received, std::vector<nlohmann::json>{"matrix:r/a:b"});

  // Without a qualifying argument only the window shows; without a window the link still goes.
  RecordingApp plain;
  velto::on_second_instance(plain, {"/usr/bin/velto"}, "/");
  EXPECT_TRUE(plain.events.empty());
  RecordingApp windowless;
  // With no "main" key has_window is false, so show_main_window returns before its first call.
  windowless.windows.clear();
  velto::on_second_instance(windowless, {"/usr/bin/velto", "matrix:u/x:y"}, "/");
  EXPECT_TRUE(windowless.calls.empty());
  EXPECT_EQ(windowless.events.size(), 1u);
}

// Event names may hold letters, digits and the characters - / : _, and the accented name shows
// that letters are not limited to ASCII. An empty name, a space, a dot, an asterisk, an emoji and
// a byte that is not UTF-8 are refused; the sink swallows the refusal.
TEST(Events, InvalidNamesReachNobody) {
  RecordingApp app;
  velto::EventSink sink(app);
  for (const char* ok : {"open_link", "device_keys_mismatch", "a-b/c:d_e", "événement9"}) {
    sink.emit_to_front_end(ok, nullptr);
  }
  for (const char* bad : {"", "open link", "a.b", "a*", "emoji😀", "\xff"}) {
    sink.emit_to_front_end(bad, nullptr);  // dropped, no error at the caller
  }
  // Ten names are sent and only the four from the first loop arrive, in the order they were
  // emitted.
  ASSERT_EQ(app.events.size(), 4u);
  EXPECT_EQ(app.events[3].first, "événement9");
  // A nullptr payload becomes JSON null, written out as the text "null".
  EXPECT_EQ(app.events[0].second, "null");
}
