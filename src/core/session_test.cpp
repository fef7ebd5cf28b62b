/*
 * Checks how a profile is built from a client's session and the server's answer, and how sign-out
 * behaves while the server is slow to reply. The profile tests call the parsing function directly,
 * so they need no server. The sign-out test runs a mock server whose logout reply is held by a
 * promise, puts a session straight into the engine's slot, and runs a second command while
 * sign-out is suspended. Promises and futures fix the order of those steps, so it doesn't depend
 * on sleeps.
 */
#include "src/core/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "matrix/client.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"
#include "src/core/engine.hpp"
#include "src/core/no_credential_store.hpp"
#include "src/core/stored_session.hpp"
#include "src/media/media_key.hpp"

namespace velto {
namespace {

using nlohmann::json;

TEST(OwnProfile, ReadsOnlyStringFieldsAndKeepsTheIdsFromTheClient) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  client->restore_session({matrix::UserId::parse("@alice:localhost"), matrix::DeviceId::parse("DEV"), "t", {}});
  const std::string mxc = "mxc://localhost/avatar";
  // Each field is judged alone: a value of the wrong type, or an avatar that is not an mxc
  // address, leaves just that field empty. With 7 and an https address both stay empty, yet the
  // ids still come from the client.
  struct Case {
    json fields;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar;
  } cases[] = {
      {{{"displayname", "Alice"}, {"avatar_url", mxc}}, "Alice", media_key_for_text(mxc)},
      {json::object(), std::nullopt, std::nullopt},
      {{{"displayname", nullptr}, {"avatar_url", 5}}, std::nullopt, std::nullopt},
      {{{"displayname", 7}, {"avatar_url", "https://example.org/a.png"}}, std::nullopt, std::nullopt},
      {{{"displayname", ""}}, "", std::nullopt},  // an empty name stays a name
      {json(), std::nullopt, std::nullopt},       // the request failed: no fields at all
  };
  for (const auto& c : cases) {
    auto profile = own_profile_from(*client, c.fields);
    EXPECT_EQ(profile.user_id, "@alice:localhost") << c.fields;
    EXPECT_EQ(profile.device_id, "DEV");
    EXPECT_EQ(profile.display_name, c.display_name) << c.fields;
    EXPECT_EQ(profile.avatar, c.avatar) << c.fields;
  }
}

TEST(OwnProfile, ClientWithoutSessionGivesEmptyIdsAndNullsInFieldOrder) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  auto profile = own_profile_from(*client, json::object());
  // Comparing the dumped text, not parsed JSON, also pins the key order and shows that absent
  // values are written as null, not left out.
  EXPECT_EQ(account_profile_json(profile).dump(),
            R"({"userId":"","deviceId":"","displayName":null,"avatar":null})");
}

// A server that holds the sign-out request until the test lets it answer: a slow server is a fault
// the real homeserver cannot be made to show.
TEST(SignOut, CommandsSentWhileTheServerIsAskedFailNotSignedIn) {
  std::promise<void> logout_arrived, answer_logout;
  auto release = answer_logout.get_future().share();
  matrix::testing::MockHttpServer server([&](const matrix::testing::MockRequest& r) {
    if (r.target == "/_matrix/client/v3/logout") {
      logout_arrived.set_value();
      // Keeps the logout request open, and with it cmd_logout, until answer_logout is set.
      release.wait();
    }
    return matrix::testing::MockReply::json(200, "{}");
  });
  // Must come before cmd_logout, which reads and deletes the stored session: the first use without
  // a store set would pick the Secret Service one.
  set_credential_store(std::make_shared<testing::NoCredentialStore>());
  auto dir = std::filesystem::temp_directory_path() / ("velto-signout-" + random_token());
  auto engine = engine_new(nullptr, dir);
  auto session = std::make_shared<EngineSession>();
  session->client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(server.url()));
  session->client->restore_session({matrix::UserId::parse("@alice:localhost"), matrix::DeviceId::parse("DEV"), "t", {}});
  runtime::block_on([](Engine& e, std::shared_ptr<EngineSession> s) -> runtime::awaitable<void> {
    auto guard = co_await e.session_lock.write();
    e.session = std::move(s);
  }(*engine, session));
  session.reset();

  std::promise<std::string> logout_answer;
  // The task outlives this statement, so the lambda captures nothing and takes its state as
  // parameters, which the coroutine frame keeps. The promise is held by reference and has to
  // outlive the task.
  runtime::spawn([](std::shared_ptr<Engine> e, std::promise<std::string>& out) -> runtime::awaitable<void> {
    CommandCall call{"logout", nlohmann::json::object()};  // a named value: g++ 12 mishandles temporaries here
    auto answer = co_await cmd_logout(std::move(e), std::move(call));
    out.set_value(std::move(answer));
  }(engine, logout_answer)).detach();
  // cmd_logout empties the slot before it sends this request, so once the request arrives the slot
  // is known to be empty.
  ASSERT_EQ(logout_arrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The server has not answered yet: `me` fails at once instead of waiting for it.
  auto me = std::async(std::launch::async, [&] {
    try {
      runtime::block_on(cmd_me(engine, CommandCall{"me", nlohmann::json::object()}));
      return std::string("signed in");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  auto me_done = me.wait_for(std::chrono::seconds(5));
  // Released before the assertion on me_done: a failed assertion returns, and the future from
  // std::async would then block in its destructor on a command still waiting.
  answer_logout.set_value();
  ASSERT_EQ(me_done, std::future_status::ready) << "the command waited for the server";
  EXPECT_EQ(me.get(), "not signed in");
  auto done = logout_answer.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), "null");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto
