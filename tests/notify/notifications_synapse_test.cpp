// Desktop notifications end to end: our account (alice) signed in through the commands, a peer
// (the matrix-js-sdk client) writing to her against the real homeserver, and a stand-in
// notification service on the test's private session bus recording what the program shows.
// Runs only with VELTO_TEST_HOMESERVER set and inside a session bus of its own
// (dbus-run-session), where no other notification service owns the name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/push/notification_service.hpp"
#include "matrix/push/room_mode.hpp"
#include "matrix/room/actions.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "shell/gtk/desktop_notification.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/flags.hpp"
#include "src/lib/test_app.hpp"
#include "tests/support/notifications/stand_in_service.hpp"
#include "tests/support/peer/peer_process.hpp"

namespace velto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Shown = testing::StandInNotificationService::Shown;

// A display name that would style and link the notification if a service read it as markup.
const std::string kHostileName = R"(<b>Eve</b> & "co")";
const std::string kHostileNameEscaped = "&lt;b&gt;Eve&lt;/b&gt; &amp; &quot;co&quot;";

// The application as the shell would run it, minus the window: the main window's focus is set by
// the test, and notifications go to the desktop's service through the shell's real delivery.
class DesktopApp : public testing::RecordingApp {
 public:
  std::atomic<bool> focused{false};
  void window_focused(const std::string& label, std::function<void(std::optional<bool>)> done) override {
    if (label != "main") return done(std::nullopt);
    done(focused.load());
  }
  void notify(shell::Notification n) override {
    if (auto error = shell::gtk::show_desktop_notification("Velto", n)) ADD_FAILURE() << "not shown: " << *error;
  }
};

// Every event the push rules flagged on alice's client, recorded by a second handler on it.
class FlaggedEvents {
 public:
  void add(std::string event_id) {
    {
      std::lock_guard lock(mutex_);
      ids_.insert(std::move(event_id));
    }
    changed_.notify_all();
  }
  bool wait_for(const std::string& event_id, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ids_.contains(event_id); });
  }
  bool contains(const std::string& event_id) {
    std::lock_guard lock(mutex_);
    return ids_.contains(event_id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ids_;
};

boost::asio::awaitable<void> done_now() { co_return; }

struct Shared {
  std::string homeserver;
  std::unique_ptr<testing::StandInNotificationService> service;
  DesktopApp app;
  std::filesystem::path data_dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<matrix::Client> alice_client;
  std::string alice;
  std::shared_ptr<FlaggedEvents> flagged = std::make_shared<FlaggedEvents>();
  std::unique_ptr<testing::PeerProcess> peer;
  std::string eve;
  std::string dm, group;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  static inline Shared* s = nullptr;
  static inline std::string skip_reason;

  static void SetUpTestSuite() {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) {
      skip_reason = "VELTO_TEST_HOMESERVER is not set";
      return;
    }
    std::unique_ptr<testing::StandInNotificationService> service;
    try {
      service = std::make_unique<testing::StandInNotificationService>();
    } catch (const std::exception& e) {
      skip_reason = std::string("no private session bus to stand in on (run under dbus-run-session): ") + e.what();
      return;
    }
    s = new Shared;
    s->homeserver = *hs;
    s->service = std::move(service);
    set_credential_store(std::make_shared<testing::NoCredentialStore>());
    s->data_dir = std::filesystem::temp_directory_path() / ("velto-notify-" + matrix::testing::random_suffix());
    s->engine = engine_new(&s->app, s->data_dir);

    auto maker = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(s->homeserver));
    auto alice = runtime::block_on(matrix::testing::register_user(maker->http(), maker->homeserver(), "alice"));
    auto in = call("login_password", {{"server", s->homeserver}, {"user", alice.localpart}, {"password", alice.password}});
    if (!in.first) throw std::runtime_error("sign-in failed: " + in.second);
    s->alice_client = runtime::block_on(current_client(*s->engine));
    s->alice = alice.user_id;
    std::weak_ptr<FlaggedEvents> flagged = s->flagged;
    matrix::push::register_notification_handler(
        *s->alice_client, [flagged](matrix::push::Notification n, matrix::push::NotificationRoom,
                                    std::shared_ptr<matrix::Client>) {
          if (auto f = flagged.lock()) f->add(n.event.value("event_id", ""));
          return done_now();
        });

    // The peer, under a name meant to break markup.
    s->peer = std::make_unique<testing::PeerProcess>();
    json eve = s->peer->call("login", {{"base_url", s->homeserver},
                                       {"user", "eve_" + matrix::testing::random_suffix()},
                                       {"password", "peer pw"}});
    s->eve = eve["user_id"];
    auto eve_client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(s->homeserver));
    eve_client->restore_session({matrix::UserId::parse(s->eve), matrix::DeviceId::parse(eve["device_id"].get<std::string>()),
                                 eve["access_token"].get<std::string>(), std::nullopt});
    matrix::core::ApiRequest rename;
    rename.method = matrix::core::Method::put;
    rename.path = {"_matrix", "client", "v3", "profile", s->eve, "displayname"};
    rename.body = json{{"displayname", kHostileName}};
    runtime::block_on(eve_client->request(std::move(rename)));

    // A direct chat alice starts with eve (encrypted), and a plain group room eve invites her to.
    auto dm = call("start_dm", {{"userId", s->eve}});
    if (!dm.first) throw std::runtime_error("start_dm failed: " + dm.second);
    s->dm = json::parse(dm.second).get<std::string>();
    s->peer->call("wait_invite", {{"room_id", s->dm}});
    s->peer->call("join", {{"room_id", s->dm}});
    s->group = s->peer->call("create_room", {{"encrypted", false},
                                             {"name", "Notify group"},
                                             {"preset", "private_chat"},
                                             {"invite", json::array({s->alice})}})["room_id"];
    auto joined = call("join_room", {{"target", s->group}, {"via", json::array()}});
    if (!joined.first) throw std::runtime_error("join_room failed: " + joined.second);
    // Both rooms are known and joined before anything is sent, so that what follows is news.
    for (const std::string& room : {s->dm, s->group})
      if (!eventually([&] {
            auto info = runtime::block_on(matrix::room::known_room(s->alice_client, room));
            return info && info->membership == matrix::store::Membership::joined;
          }))
        throw std::runtime_error("room never synced as joined: " + room);
    s->peer->call("wait_device", {{"user_id", s->alice}, {"device_id", std::string(s->alice_client->device_id()->str())}});
  }

  static void TearDownTestSuite() {
    if (!s) return;
    call("logout");
    s->peer.reset();
    s->alice_client.reset();
    s->engine.reset();
    std::filesystem::remove_all(s->data_dir);
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    if (!s) GTEST_SKIP() << skip_reason;
    s->app.focused = false;
    ASSERT_TRUE(call("set_notifications_enabled", {{"enabled", true}, {"sound", true}}).first);
  }

  static std::pair<bool, std::string> call(const std::string& name, json payload = json::object()) {
    std::promise<std::pair<bool, std::string>> answer;
    bool handled = dispatch(s->app, s->engine, CommandCall{name, payload},
                            [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    if (!handled) return {false, "Command " + name + " not found"};
    auto future = answer.get_future();
    if (future.wait_for(60s) != std::future_status::ready) return {false, "timed out"};
    return future.get();
  }

  static bool eventually(const std::function<bool()>& ready) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ready();
  }

  static std::string send(const std::string& room, json params) {
    params["room_id"] = room;
    return s->peer->call("send", std::move(params))["event_id"];
  }
  static std::string say(const std::string& room, const std::string& body) { return send(room, {{"body", body}}); }

  // The notification whose body is `body`, waiting for it.
  static std::optional<Shown> shown_with_body(const std::string& body) {
    return s->service->wait_for([&](const Shown& n) { return n.body == body; }, 60s);
  }
  static bool anything_shown_containing(const std::string& text) {
    for (const Shown& n : s->service->shown())
      if (n.body.find(text) != std::string::npos || n.summary.find(text) != std::string::npos) return true;
    return false;
  }

  // Waits until the rules of alice's client give the group room `mode`.
  static bool group_mode_is(std::optional<matrix::push::RoomMode> mode) {
    auto sync = s->alice_client->extension<matrix::sync::SyncService>();
    return eventually([&] {
      auto rules = matrix::push::ruleset_from_account_data(
          sync->room_cache()->account_data(matrix::sync::push_rules_type), s->alice);
      return matrix::push::user_defined_mode(rules, s->group) == mode;
    });
  }
};

TEST_F(DesktopNotificationsTest, DirectGroupAndUndecryptableMessagesShowWhoWhereAndWhat) {
  // A direct chat: titled with the sender's name, the preview alone as the body, decrypted.
  say(s->dm, "Lunch at noon?");
  auto direct = shown_with_body("Lunch at noon?");
  ASSERT_TRUE(direct) << "no notification for the direct message";
  EXPECT_EQ(direct->summary, kHostileNameEscaped);  // the service reads markup: the name stays text
  EXPECT_EQ(direct->sound_name, "message-new-instant");
  EXPECT_EQ(direct->app_name, "Velto");

  // A group room: titled with the room, the body says who wrote it.
  say(s->group, "Hello group");
  auto group = shown_with_body(kHostileNameEscaped + ": Hello group");
  ASSERT_TRUE(group) << "no notification for the group message";
  EXPECT_EQ(group->summary, "Notify group");

  // An encrypted event nobody gave us the key to.
  send(s->group, {{"type", "m.room.encrypted"},
                  {"content",
                   {{"algorithm", "m.megolm.v1.aes-sha2"},
                    {"ciphertext", "AwgAEnACgAkLmt6qF84IK++J7UDH2Za1YVchHyprqTqsg"},
                    {"device_id", "NOSUCHDEVICE"},
                    {"sender_key", "XeMtYCHjgqbFmOCQmhkCDymOlRODZ8MhGEQ2AdUXU04"},
                    {"session_id", "u9hsoGAGV4Z4Ni63KYvBeIAntuVJAdE0B5zyJkfFRSA"}}}});
  auto locked = shown_with_body(kHostileNameEscaped + ": 🔒 New encrypted message");
  ASSERT_TRUE(locked) << "no notification for the undecryptable message";
  EXPECT_EQ(locked->summary, "Notify group");

  // With the sound switched off no sound is asked for.
  ASSERT_TRUE(call("set_notifications_enabled", {{"enabled", true}, {"sound", false}}).first);
  say(s->dm, "Quietly now");
  auto quiet = shown_with_body("Quietly now");
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->sound_name);
  EXPECT_TRUE(quiet->suppress_sound);
}

TEST_F(DesktopNotificationsTest, NothingForOwnMessagesMutedRoomsOrMentionsModeWithoutAMention) {
  // Alice writing from elsewhere (a request of her own, as another device would): the rules flag
  // it, the handler shows nothing.
  matrix::core::ApiRequest own;
  own.method = matrix::core::Method::put;
  own.path = {"_matrix", "client", "v3", "rooms", s->group, "send", "m.room.message", "own" + matrix::testing::random_suffix()};
  own.body = json{{"msgtype", "m.text"}, {"body", "My own words"}};
  const std::string own_id = runtime::block_on(s->alice_client->request(std::move(own)))["event_id"];
  ASSERT_TRUE(s->flagged->wait_for(own_id));
  // A message sent after that one came through sync arrives with a later response, which is
  // handled only once every handler of the earlier one has finished.
  say(s->group, "After my own");
  ASSERT_TRUE(shown_with_body(kHostileNameEscaped + ": After my own"));
  EXPECT_FALSE(anything_shown_containing("My own words"));

  // A muted room raises nothing; the next message elsewhere still does.
  ASSERT_TRUE(call("set_notification_mode", {{"roomId", s->group}, {"mode", "mute"}}).first);
  ASSERT_TRUE(group_mode_is(matrix::push::RoomMode::mute));
  const std::string muted_id = say(s->group, "Muted chatter");
  say(s->dm, "After the muted one");
  ASSERT_TRUE(shown_with_body("After the muted one"));
  EXPECT_FALSE(anything_shown_containing("Muted chatter"));
  EXPECT_FALSE(s->flagged->contains(muted_id));

  // Mentions only: a plain message raises nothing, one that mentions alice does.
  ASSERT_TRUE(call("set_notification_mode", {{"roomId", s->group}, {"mode", "mentions"}}).first);
  ASSERT_TRUE(group_mode_is(matrix::push::RoomMode::mentions_and_keywords));
  say(s->group, "Nothing for you here");
  send(s->group, {{"content", {{"msgtype", "m.text"}, {"body", "Alice, look"}, {"m.mentions", {{"user_ids", {s->alice}}}}}}});
  ASSERT_TRUE(shown_with_body(kHostileNameEscaped + ": Alice, look"));
  EXPECT_FALSE(anything_shown_containing("Nothing for you here"));

  ASSERT_TRUE(call("set_notification_mode", {{"roomId", s->group}, {"mode", nullptr}}).first);
  ASSERT_TRUE(group_mode_is(std::nullopt));
}

TEST_F(DesktopNotificationsTest, NothingWhileTheWindowHasFocusOrNotificationsAreOff) {
  // Each silent case ends only after a later response was handled in full (see above), so
  // switching back cannot reach a handler still deciding about it.
  auto silent = [](const std::string& body) {
    ASSERT_TRUE(s->flagged->wait_for(say(s->dm, body)));
    ASSERT_TRUE(s->flagged->wait_for(say(s->dm, body + " (again)")));
  };

  s->app.focused = true;
  silent("While you look");
  s->app.focused = false;
  say(s->dm, "Now you are away");
  ASSERT_TRUE(shown_with_body("Now you are away"));
  EXPECT_FALSE(anything_shown_containing("While you look"));

  ASSERT_TRUE(call("set_notifications_enabled", {{"enabled", false}}).first);
  silent("Switched off");
  ASSERT_TRUE(call("set_notifications_enabled", {{"enabled", true}}).first);
  say(s->dm, "Switched on again");
  ASSERT_TRUE(shown_with_body("Switched on again"));
  EXPECT_FALSE(anything_shown_containing("Switched off"));
}

}  // namespace
}  // namespace velto
