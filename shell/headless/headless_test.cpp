/*
 * Drives the windowless shell through the calls a page, a user and the application would make,
 * then checks its answers and records. Each test builds its own HeadlessApp from the shared
 * context and builder, so scripted answers and records never carry over between tests. The test
 * thread also plays the main thread: invoke, request_scheme and run_until run the loop until an
 * answer arrives, which lets work finished on other threads be checked straight afterwards. Dialog
 * answers and opener failures have to be queued before the call that consumes them.
 */
#include "shell/headless/headless.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using shell::Json;
using shell::headless::HeadlessApp;

// The expectations below depend on what is left out here: plugin:window|set_size is not in the
// allow list, and no opener pattern matches a file: address.
shell::Context test_context() {
  shell::Context c;
  c.package = {"Velto", "0.5.5", "org.velto.Velto", "", "velto-desktop"};
  c.capability.windows = {"main"};
  c.capability.local = true;
  c.capability.allow = {"plugin:app|version", "plugin:dialog|message", "plugin:dialog|open", "plugin:opener|open_url",
                        "plugin:notification|notify", "plugin:window|set_focus"};
  c.capability.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return c;
}

shell::Builder test_builder() {
  shell::Builder b;
  b.notification_plugin().opener_plugin().dialog_plugin();
  // A stand-in application: "echo" answers its payload later from a worker thread.
  b.invoke_handler([](shell::Invoke inv) {
    // Returning false hands the invocation back, and the shell then answers "Command <name> not
    // found". The comparison is exact, so "Echo" and "echo " both end there.
    if (inv.command != "echo" && inv.command != "widget_send") return false;
    // inv ends with this call, so the later answer needs its own copies. Copies of a responder
    // share one call, so resolving through r still answers the page.
    auto r = inv.responder;
    auto payload = inv.payload;
    runtime::spawn([r, payload]() -> runtime::awaitable<void> {
      r.resolve_json(payload);
      co_return;
    });
    return true;
  });
  return b;
}

TEST(HeadlessRouting, CommandsPluginsAndAcl) {
  HeadlessApp app(test_builder(), test_context());
  app.start();

  auto echo = app.invoke("main", "echo", {{"a", 1}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.json(), (Json{{"a", 1}}));

  for (const char* name : {"Echo", "echo ", "nope"}) {
    auto r = app.invoke("main", name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("Command ") + name + " not found");
  }

  EXPECT_EQ(app.invoke("main", "plugin:app|version").json(), "0.5.5");
  // The plugin call is refused by the allow list, with a different text from the "not found" given
  // for unknown application commands.
  auto denied = app.invoke("main", "plugin:window|set_size");
  EXPECT_EQ(denied.text, "Command plugin:window|set_size not allowed by ACL");
  EXPECT_TRUE(app.invoke("main", "plugin:window|set_focus").ok);
  // A page that is not the app's own gets neither plugins nor commands.
  EXPECT_EQ(app.invoke("main", "plugin:app|version", {}, "https://evil.example/").text,
            "Command plugin:app|version not allowed by ACL");
  EXPECT_FALSE(app.invoke("main", "echo", {}, "https://evil.example/").ok);
}

TEST(HeadlessRouting, OpenerDialogsAndNotifications) {
  HeadlessApp app(test_builder(), test_context());
  app.start();
  auto bad = app.invoke("main", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(bad.text, "Not allowed to open url file:///etc/passwd");
  EXPECT_TRUE(app.invoke("main", "plugin:opener|open_url", {{"url", "https://example.org/"}}).ok);
  // Only the permitted address is recorded; the refused file: address never reached the opener.
  EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{"https://example.org/"}));

  // Answers are taken in order: the first dialog gets Ok, the second Cancel. The third finds the
  // queue empty and counts as cancelled, yet it is still recorded, hence three dialogs.
  app.answer_message(true);
  app.answer_message(false);
  EXPECT_EQ(app.invoke("main", "plugin:dialog|message", {{"message", "Leave?"}, {"buttons", "OkCancel"}}).json(), "Ok");
  EXPECT_EQ(app.invoke("main", "plugin:dialog|message", {{"message", "Leave?"}, {"buttons", "OkCancel"}}).json(),
            "Cancel");
  EXPECT_EQ(app.invoke("main", "plugin:dialog|message", {{"message", "unscripted"}}).json(), "Cancel");
  ASSERT_EQ(app.message_dialogs().size(), 3u);
  EXPECT_EQ(app.message_dialogs()[0].buttons, shell::MessageButtons::ok_cancel);
  EXPECT_EQ(app.message_dialogs()[0].message, "Leave?");

  app.answer_open(std::vector<std::string>{"/tmp/a.png"});
  // Without "multiple" the page receives one path as a plain string, not an array. The extra
  // braces make "filters" an array holding one object.
  EXPECT_EQ(app.invoke("main", "plugin:dialog|open", {{"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}})
                .json(),
            "/tmp/a.png");
  EXPECT_EQ(app.open_dialogs().at(0).filters.at(0).extensions, (std::vector<std::string>{"png"}));
  EXPECT_EQ(app.invoke("main", "plugin:dialog|open", {{"multiple", true}}).json(), nullptr);  // cancelled

  EXPECT_TRUE(app.invoke("main", "plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}}).ok);
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, "T");
  EXPECT_EQ(app.notifications()[0].body, "B");
}

TEST(HeadlessRouting, CallWindowsReachOnlyWidgetSend) {
  HeadlessApp app(test_builder(), test_context());
  app.start();
  shell::CallWindowSpec spec;
  spec.label = "call-1";
  spec.url = "https://call.example.org/room";
  spec.origin = "https://call.example.org";
  // The outer optional tells whether the callback has run, the inner one holds its error text. An
  // engaged outer with an empty inner therefore means success.
  std::optional<std::optional<std::string>> created;
  app.create_call_window(spec, [&](std::optional<std::string> e) { created = e; });
  ASSERT_TRUE(app.run_until([&] { return created.has_value(); }));
  EXPECT_FALSE(created->has_value());

  const std::string page = "https://call.example.org/room?widgetId=call-1";
  // widget_send passes because it is in the default allowed_commands of the spec and the page
  // belongs to the window's origin.
  EXPECT_TRUE(app.invoke("call-1", "widget_send", {{"callId", "call-1"}}, page).ok);
  // The builder's handler would accept echo, but this window's own command list is checked first.
  EXPECT_EQ(app.invoke("call-1", "echo", {}, page).text, "Command echo not allowed by ACL");
  EXPECT_EQ(app.invoke("call-1", "plugin:app|version", {}, page).text, "Command plugin:app|version not allowed by ACL");
  // Same window and command as the accepted call, but the page is of another origin.
  EXPECT_FALSE(app.invoke("call-1", "widget_send", {}, "https://other.example/").ok);

  // A second window with the same label is refused.
  created.reset();
  app.create_call_window(spec, [&](std::optional<std::string> e) { created = e; });
  // The reset above matters: with the first result still in place this wait would end at once and
  // check the old answer.
  ASSERT_TRUE(app.run_until([&] { return created.has_value(); }));
  EXPECT_TRUE(created->has_value());
}

TEST(HeadlessEvents, EmitChecksNamesAndReachesPagesAndListeners) {
  HeadlessApp app(test_builder(), test_context());
  std::vector<Json> heard;
  auto id = app.listen("open_link", [&](const Json& p) { heard.push_back(p); });
  EXPECT_TRUE(app.emit("open_link", "matrix:r/room:example.org"));
  // The space makes the name invalid, so nothing is sent. Of the three emits, the pages get the
  // first and last, while the listener hears only the first because it is removed before the last.
  EXPECT_FALSE(app.emit("open link", 1));
  app.unlisten(id);
  EXPECT_TRUE(app.emit("open_link", "again"));
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[0].first, "open_link");
  EXPECT_EQ(app.events()[0].second, "matrix:r/room:example.org");
  EXPECT_EQ(heard, (std::vector<Json>{"matrix:r/room:example.org"}));
}

TEST(HeadlessWindows, ClosePreventionAndHidingWithoutTrayHost) {
  auto b = test_builder();
  // The hook must be added before the builder is moved into the app.
  b.on_window_event([](shell::AppHandle& app, shell::WindowEvent& e) {
    if (e.kind() == shell::WindowEvent::Kind::close_requested && e.label() == "main") {
      e.prevent_close();
      app.hide_window("main");
    }
  });
  HeadlessApp app(std::move(b), test_context());
  app.start();
  app.user_close("main");
  EXPECT_TRUE(app.window("main").exists);
  EXPECT_FALSE(app.window("main").visible);

  // Makes the window visible again, so the second close starts from the same state as the first
  // and differs only in the missing tray host.
  app.show_window("main");
  app.set_tray_available(false);
  app.user_close("main");
  EXPECT_TRUE(app.window("main").visible);  // kept reachable: minimised instead of hidden
  EXPECT_TRUE(app.window("main").minimized);
}

TEST(HeadlessPaths, DataDirIsOwnerOnlyUnderXdgDataHome) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto base = std::filesystem::temp_directory_path() / ("velto-shell-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  HeadlessApp app(test_builder(), test_context());
  // Asking for the path also creates the directory, which is why stat can succeed below.
  auto dir = app.app_data_dir();
  EXPECT_EQ(dir, base / "org.velto.Velto");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", base.c_str(), 1);
  // The same app now gives another path, so the environment is read on each call rather than once
  // at construction.
  EXPECT_EQ(app.app_data_dir(), base / ".local/share/org.velto.Velto");
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(base);
}

TEST(HeadlessAwaitables, CommandBodiesWaitForDialogsAndOpener) {
  HeadlessApp app(test_builder(), test_context());
  app.answer_message(true);
  app.fail_next_open("no handler");
  std::atomic<int> stage{0};
  std::string error;
  bool ok = false;
  auto task = runtime::spawn([&]() -> runtime::awaitable<void> {
    shell::MessageDialog dialog{"Velto", "Sure?", shell::MessageKind::info, shell::MessageButtons::ok_cancel};
    ok = co_await shell::message_dialog(app, dialog);
    try {
      // The awaitable form turns the callback's error text into a thrown Error, whose what() is
      // that text.
      co_await shell::open_url(app, "https://example.org");
    } catch (const shell::Error& e) {
      error = e.what();
    }
    // Set last, after ok and error are written: the test thread reads those plain variables only
    // once it has seen this atomic change.
    stage = 1;
  });
  // Dialog and opener callbacks run on the main thread, so the coroutine can only move on while
  // this loop runs.
  ASSERT_TRUE(app.run_until([&] { return stage.load() == 1; }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(error, "no handler");
}

}  // namespace

namespace {

TEST(HeadlessSchemes, StreamedAnswerIsRecordedAsItsBodyAndAFailingOneThrows) {
  auto builder = test_builder();
  builder.register_async_scheme("media", [](shell::AppHandle&, shell::SchemeRequest request, shell::SchemeResponder r) {
    std::thread([uri = request.uri, r] {
      // The count is shared because std::function may copy the producer, and every copy has to
      // continue from the same position.
      auto left = std::make_shared<int>(3);
      const bool broken = uri.find("broken") != std::string::npos;
      shell::SchemeResponse out;
      out.content_type = "text/plain";
      out.stream = [left, broken]() -> std::optional<std::string> {
        if (*left == 0) return std::nullopt;
        // A broken stream delivers chunk3 and chunk2 and then throws, so the failure comes midway,
        // after some content was produced.
        if (broken && *left == 1) throw std::runtime_error("read failed");
        // The old value goes into the text before the decrement: 3, 2, 1 give
        // "chunk3chunk2chunk1", and the next call finds 0 and ends the stream.
        return std::string("chunk") + std::to_string((*left)--);
      };
      r.respond(std::move(out));
    }).detach();
  });
  HeadlessApp app(std::move(builder), test_context());
  app.start();
  auto served = app.request_scheme("media://localhost/fine");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "chunk3chunk2chunk1");
  // Draining moves the content into body and leaves no producer behind.
  EXPECT_FALSE(served.stream);
  EXPECT_THROW(app.request_scheme("media://localhost/broken"), std::runtime_error);
}

}  // namespace
