// Sign-in, restore and sign-out through the command dispatcher, as the page calls them, against the
// real test homeserver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/test_app.hpp"
#include "tests/support/app_session.hpp"

namespace velto {
namespace {

using nlohmann::json;

struct Answer {
  bool ok;
  std::string text;
  json value() const { return json::parse(text); }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
    homeserver = *hs;
    set_credential_store(std::make_shared<testing::NoCredentialStore>());
    data_dir = std::filesystem::temp_directory_path() / ("velto-session-" + random_token());
    engine = engine_new(&app, data_dir);
  }
  void TearDown() override {
    if (engine) call("logout");
    engine.reset();
    std::filesystem::remove_all(data_dir);
  }

  Answer call(const std::string& name, json payload = json::object(), std::shared_ptr<Engine> on = nullptr) {
    std::promise<Answer> answer;
    bool handled = dispatch(app, on ? on : engine, CommandCall{name, payload},
                            [&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); });
    if (!handled) return {false, "Command " + name + " not found"};
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "timed out"};
    return future.get();
  }

  matrix::testing::TestUser new_user() {
    auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
    return runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), "velto"));
  }

  // Another user creates a room and invites `invitee`; returns the room id.
  std::string invite_from_new_user(const std::string& invitee) {
    auto other_user = new_user();
    auto other = runtime::block_on(matrix::Client::build(runtime::worker(), homeserver));
    matrix::auth::PasswordLogin login;
    login.user = other_user.localpart;
    login.password = other_user.password;
    runtime::block_on(other->login_password(login));
    matrix::core::ApiRequest create;
    create.method = matrix::core::Method::post;
    create.path = {"_matrix", "client", "v3", "createRoom"};
    create.body = json{{"name", "Invited here"}, {"invite", {invitee}}};
    return runtime::block_on(other->request(create)).at("room_id").get<std::string>();
  }

  std::vector<std::string> store_dirs() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(data_dir / "accounts", ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  testing::RecordingApp app;
  std::string homeserver;
  std::filesystem::path data_dir;
  std::shared_ptr<Engine> engine;
};

TEST_F(SessionTest, DiscoverProbesTheServerAndReportsUnreachableOnes) {
  auto found = call("discover", {{"server", "  " + homeserver + "  "}});
  ASSERT_TRUE(found.ok) << found.text;
  auto j = found.value();
  EXPECT_EQ(j.begin().key(), "homeserver");
  EXPECT_EQ(j["homeserver"], homeserver + "/");
  EXPECT_EQ(j["password"], true);
  EXPECT_EQ(j["oauth"], false);  // the test homeserver offers no browser sign-in

  auto closed = call("discover", {{"server", "http://127.0.0.1:9"}});
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.text.rfind("server unreachable: ", 0), 0u) << closed.text;
}

TEST_F(SessionTest, SignInRestoreAndSignOut) {
  auto user = new_user();
  // Wrong password: the server's own text, no stored session.
  auto refused = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", "wrong"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("Invalid username or password"), std::string::npos) << refused.text;
  EXPECT_FALSE(load_stored_session(engine->session_path));
  auto leftover = store_dirs();  // a failed sign-in leaves its directory behind

  auto signed_in = call("login_password",
                        {{"server", homeserver}, {"user", " " + user.localpart + " "}, {"password", user.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  auto profile = json::parse(signed_in.text, nullptr, true, false);
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(signed_in.text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "deviceId", "displayName", "avatar"}));
  EXPECT_EQ(profile["userId"], user.user_id);

  auto record = load_stored_session(engine->session_path);
  ASSERT_TRUE(record);
  EXPECT_TRUE(is_store_name(record->store_dir));
  EXPECT_EQ(record->device_id, profile["deviceId"]);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "accounts" / record->store_dir));
  EXPECT_EQ(store_dirs().size(), leftover.size() + 1);

  // A sign-in while signed in is refused instead of leaving two accounts running.
  auto second = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "already signed in");

  // Quit, then a new engine over the same directory (a restart) restores without a new login.
  testing::quit_session(*engine);
  auto restarted = engine_new(&app, data_dir);
  auto restored = call("restore", json::object(), restarted);
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(json::parse(restored.text)["deviceId"], profile["deviceId"]);
  EXPECT_EQ(json::parse(call("me", json::object(), restarted).text)["userId"], user.user_id);
  engine = restarted;

  auto out = call("logout");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  EXPECT_FALSE(std::filesystem::exists(data_dir / "accounts" / record->store_dir));
  EXPECT_FALSE(std::filesystem::exists(engine->session_path));
  EXPECT_EQ(call("restore").text, "null");
  auto me = call("me");
  EXPECT_FALSE(me.ok);
  EXPECT_EQ(me.text, "not signed in");

  // The old device is gone at the server: its token no longer works.
  auto check = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  check->restore_session({matrix::UserId::parse(record->user_id), matrix::DeviceId::parse(record->device_id),
                          record->access_token, std::nullopt});
  EXPECT_ANY_THROW(runtime::block_on(check->whoami()));
}

TEST_F(SessionTest, TamperedRecordIsRefusedWithoutDeletingAnything) {
  auto user = new_user();
  ASSERT_TRUE(call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}}).ok);
  auto record = load_stored_session(engine->session_path);
  ASSERT_TRUE(record);
  call("logout");  // ends the first session and forgets it

  // A record whose passphrase does not open the store is refused and nothing is removed.
  auto dir = random_token();
  std::filesystem::create_directories(data_dir / "accounts");
  auto good = engine_new(&app, data_dir);
  auto user2 = new_user();
  ASSERT_TRUE(call("login_password", {{"server", homeserver}, {"user", user2.localpart}, {"password", user2.password}},
                   good)
                  .ok);
  auto saved = load_stored_session(good->session_path);
  ASSERT_TRUE(saved);
  // Stop that engine's session without signing out, as a quit would.
  testing::quit_session(*good);

  auto tampered = *saved;
  tampered.passphrase = random_token();
  save_stored_session(good->session_path, tampered);
  auto fresh = engine_new(&app, data_dir);
  auto refused = call("restore", json::object(), fresh);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(std::filesystem::exists(good->session_path));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "accounts" / saved->store_dir));

  // A record that is not valid JSON is no session at all, and the files stay.
  {
    std::ofstream(good->session_path, std::ios::trunc) << "{\"user_id\":";
  }
  std::filesystem::permissions(good->session_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(call("restore", json::object(), engine_new(&app, data_dir)).text, "null");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir / "accounts" / saved->store_dir));

  // Put the real record back so that TearDown signs this user out at the server.
  save_stored_session(good->session_path, *saved);
  engine = engine_new(&app, data_dir);
  ASSERT_TRUE(call("restore").ok);
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST_F(SessionTest, InvitedRoomArrivesThroughSyncAndSurvivesARestart) {
  auto user = new_user();
  auto signed_in = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  auto room_id = invite_from_new_user(user.user_id);

  auto client = runtime::block_on(current_client(*engine));
  auto stores = client->extension<matrix::store::AccountStores>();
  ASSERT_TRUE(stores);
  EXPECT_TRUE(eventually([&] { return stores->state->room(room_id).has_value(); })) << "the invite did not reach the store";
  client.reset();
  stores.reset();

  // Quit: the session stops without signing out. What sync wrote is on disk.
  testing::quit_session(*engine);
  auto record = load_stored_session(engine->session_path);
  ASSERT_TRUE(record);
  {
    auto on_disk = matrix::store::AccountStores::open(data_dir / "accounts" / record->store_dir, record->passphrase);
    EXPECT_TRUE(on_disk.state->room(room_id).has_value()) << "the room was not kept in the account store";
  }

  // Start again: a new engine over the same folder restores the same device, with the room in its store.
  auto restarted = engine_new(&app, data_dir);
  auto restored = call("restore", json::object(), restarted);
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(json::parse(restored.text)["deviceId"], record->device_id);
  auto restored_client = runtime::block_on(current_client(*restarted));
  EXPECT_NE(restored_client, nullptr);
  EXPECT_TRUE(restored_client->extension<matrix::store::AccountStores>()->state->room(room_id).has_value());
  engine = restarted;
}

TEST_F(SessionTest, ATokenRevokedDuringSyncEndsTheSessionLocally) {
  auto user = new_user();
  ASSERT_TRUE(call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}}).ok);
  auto record = load_stored_session(engine->session_path);
  ASSERT_TRUE(record);

  // The device is signed out elsewhere (here: with its own token, as another device's "sign out
  // that session" would do), then an invitation wakes the running sync so its next request meets
  // the refusal.
  auto elsewhere = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  elsewhere->restore_session({matrix::UserId::parse(record->user_id), matrix::DeviceId::parse(record->device_id),
                              record->access_token, std::nullopt});
  runtime::block_on(elsewhere->logout());
  invite_from_new_user(user.user_id);

  // Only sync talks to the server meanwhile: the slot is looked at without a request of its own.
  auto slot_empty = [&] {
    try {
      runtime::block_on(current_session(*engine));
      return false;
    } catch (const std::exception&) {
      return true;
    }
  };
  EXPECT_TRUE(eventually(slot_empty)) << "the session is still in the slot";
  EXPECT_EQ(call("me").text, "not signed in");
  EXPECT_FALSE(load_stored_session(engine->session_path));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "accounts" / record->store_dir));
  EXPECT_EQ(call("restore").text, "null");  // the next start shows the sign-in screen

  // Signing in again works at once.
  auto again = call("login_password", {{"server", homeserver}, {"user", user.localpart}, {"password", user.password}});
  EXPECT_TRUE(again.ok) << again.text;
}

}  // namespace
}  // namespace velto
