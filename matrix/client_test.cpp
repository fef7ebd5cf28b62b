/*
 * Drives a Client over HTTP in two settings: a real homeserver, and a MockHttpServer whose handler
 * scripts each reply. Each fixture owns an io_context, and run() drives one awaitable on it and
 * hands back its result or throws its Error. The homeserver tests cover sign-in, restore, logout
 * and token refresh. The mock tests count and inspect requests to show when a rejected access
 * token is renewed, when the session is announced as lost, and when nothing is sent at all.
 * Subscriptions are taken before the request that causes a change, and read afterwards.
 */
#include "matrix/client.hpp"

#include "matrix/core/testing/homeserver.hpp"
#include "matrix/core/testing/mock_http_server.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using matrix::Client;
using matrix::Error;
using matrix::UserId;
using matrix::auth::PasswordLogin;
using matrix::auth::SessionChange;
using matrix::core::Url;
using matrix::testing::MockHttpServer;
using matrix::testing::MockReply;
using matrix::testing::MockRequest;
using matrix::testing::run;
namespace net = boost::asio;

// --- against the real homeserver ---

class ClientSynapseTest : public ::testing::Test {
 protected:
  // Registers a user for each test, so no test depends on another's account. The skip returns from
  // here with client still null, which is fine because GoogleTest then does not run the test body.
  void SetUp() override {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
    client = run(io, Client::build(io.get_executor(), *hs));
    user = run(io, matrix::testing::register_user(client->http(), client->homeserver()));
  }
  // Signs in with the localpart. No refresh token is requested unless the test asks for one, which
  // the first test checks.
  PasswordLogin login(bool refresh = false) {
    return PasswordLogin{.user = user.localpart,
                         .password = user.password,
                         .initial_device_display_name = "Velto test device",
                         .request_refresh_token = refresh};
  }
  // Declared before client so that it is destroyed after it: the client is built on this context's
  // executor.
  net::io_context io;
  std::shared_ptr<Client> client;
  matrix::testing::TestUser user;
};

TEST_F(ClientSynapseTest, PasswordLoginWhoamiAndProfile) {
  auto session = run(io, client->login_password(login()));
  EXPECT_EQ(session.user_id.str(), user.user_id);
  EXPECT_FALSE(session.device_id.str().empty());
  EXPECT_FALSE(session.refresh_token.has_value());
  EXPECT_TRUE(client->signed_in());
  EXPECT_EQ(client->user_id()->str(), user.user_id);

  auto who = run(io, client->whoami());
  EXPECT_EQ(who.user_id.str(), user.user_id);
  // The server's own view of the token must name the same device as the sign-in answer.
  EXPECT_EQ(who.device_id, session.device_id);

  // The device carries the display name given at sign-in.
  auto device = run(io, client->request({.path = {"_matrix", "client", "v3", "devices", session.device_id.str()}}));
  EXPECT_EQ(device["display_name"], "Velto test device");

  // A new account's profile holds its localpart as display name.
  auto profile = run(io, client->own_profile());
  EXPECT_EQ(profile["displayname"], user.localpart);
  // A user the server does not know has no profile: an empty object, not an error.
  auto nobody = run(io, client->get_profile(UserId::parse("@nobody_" + matrix::testing::random_suffix() + ":localhost")));
  EXPECT_TRUE(nobody.is_object());
  EXPECT_TRUE(nobody.empty());
}

TEST_F(ClientSynapseTest, FullUserIdSignsInToo) {
  auto l = login();
  // Replaces the localpart set by login() with the whole user ID; both forms must lead to the same
  // account.
  l.user = user.user_id;
  auto session = run(io, client->login_password(l));
  EXPECT_EQ(session.user_id.str(), user.user_id);
}

TEST_F(ClientSynapseTest, WrongPasswordFailsWithTheServersText) {
  auto l = login();
  // The two passwords differ only in that last character, so the refusal shows that it counts and
  // is not trimmed on the way.
  l.password = user.password.substr(0, user.password.size() - 1);  // without the trailing space
  try {
    run(io, client->login_password(l));
    // Reached only if the sign-in succeeds. FAIL() records the failure and returns from the test,
    // so the checks in the handler are not run.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::server);
    EXPECT_EQ(e.status(), 403u);
    EXPECT_EQ(e.errcode(), "M_FORBIDDEN");
    // For a refusal with an error text, what() is that text unchanged.
    EXPECT_EQ(std::string(e.what()), e.server_text());
    EXPECT_FALSE(e.server_text().empty());
  }
  EXPECT_FALSE(client->signed_in());
}

TEST_F(ClientSynapseTest, RestoredSessionWorksWithoutSigningInAgain) {
  auto session = run(io, client->login_password(login()));
  // A second client that never sends a password: it gets its user, device and tokens from the
  // saved session alone.
  auto restored = Client::create(io.get_executor(), client->homeserver());
  restored->restore_session(session);
  auto who = run(io, restored->whoami());
  EXPECT_EQ(who.user_id, session.user_id);
  EXPECT_EQ(who.device_id, session.device_id);
}

TEST_F(ClientSynapseTest, LogoutEndsTheSessionAtTheServer) {
  // Keeps a copy of the session, because the access token is needed again after the logout.
  auto session = run(io, client->login_password(login()));
  run(io, client->logout());
  EXPECT_FALSE(client->signed_in());
  try {
    run(io, client->whoami());
    FAIL();
  } catch (const Error& e) {
    // The failure is of kind state, not server: the client itself knows that it has no session.
    EXPECT_EQ(e.kind(), Error::Kind::state);
  }
  EXPECT_THROW(run(io, client->logout()), Error);

  // The old token is refused, and a client holding it says so to its subscribers.
  auto stale = Client::create(io.get_executor(), client->homeserver());
  stale->restore_session(session);
  // Subscribes before the request, so the test does not rely on a late subscriber being told of
  // earlier changes.
  auto changes = stale->subscribe_to_session_changes();
  try {
    run(io, stale->whoami());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 401u);
    EXPECT_EQ(e.errcode(), "M_UNKNOWN_TOKEN");
  }
  auto change = run(io, changes.next());
  EXPECT_EQ(change.status, runtime::StreamStatus::item);
  EXPECT_EQ(change.value, SessionChange::unknown_token);
}

TEST_F(ClientSynapseTest, RefreshTokenRenewsTheAccessToken) {
  auto session = run(io, client->login_password(login(/*refresh=*/true)));
  // ASSERT stops the test here, since without a refresh token there is nothing to renew with.
  ASSERT_TRUE(session.refresh_token.has_value());
  auto changes = client->subscribe_to_session_changes();
  run(io, client->refresh_access_token());
  auto change = run(io, changes.next());
  EXPECT_EQ(change.value, SessionChange::tokens_refreshed);
  auto renewed = client->session();
  ASSERT_TRUE(renewed.has_value());
  // A renewal replaces the access token but keeps the device, and the last whoami shows that the
  // new token is accepted.
  EXPECT_NE(renewed->access_token, session.access_token);
  EXPECT_EQ(renewed->device_id, session.device_id);
  EXPECT_EQ(run(io, client->whoami()).user_id, session.user_id);
}

// --- faults the real homeserver cannot be made to show on demand ---

class ClientMockTest : public ::testing::Test {
 protected:
  // Restores a fixed session without any sign-in request: access token "old", refresh token "r1".
  // The mock handlers tell a request sent before a renewal from one sent after it by looking for
  // "Bearer old".
  std::shared_ptr<Client> signed_in_client(const MockHttpServer& server) {
    auto client = Client::create(io.get_executor(), Url::parse(server.url()));
    client->restore_session({UserId::parse("@a:example.org"), matrix::DeviceId::parse("DEV"), "old", "r1"});
    return client;
  }
  net::io_context io;
};

// The soft_logout flag is what makes the client try its refresh token; a rejection without it ends
// the session at once, as a case below checks.
constexpr const char* kExpired = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Access token has expired","soft_logout":true})";
constexpr const char* kWhoami = R"({"user_id":"@a:example.org","device_id":"DEV"})";

TEST_F(ClientMockTest, ExpiredTokenIsRenewedOnceAndTheRequestSentAgain) {
  MockHttpServer server([](const MockRequest& r) {
    // The refresh branch has to come first: that request carries no Authorization header, so the
    // at() below would throw for it.
    if (r.target == "/_matrix/client/v3/refresh") {
      return MockReply::json(200, R"({"access_token":"new","refresh_token":"r2","expires_in_ms":60000})");
    }
    if (r.headers.at("authorization") == "Bearer old") return MockReply::json(401, kExpired);
    return MockReply::json(200, kWhoami);
  });
  auto client = signed_in_client(server);
  auto changes = client->subscribe_to_session_changes();
  auto who = run(io, client->whoami());
  EXPECT_EQ(who.user_id.str(), "@a:example.org");
  // Both tokens must be replaced. Keeping "r1" would leave the session with a refresh token the
  // server has already exchanged for "r2".
  EXPECT_EQ(client->session()->access_token, "new");
  EXPECT_EQ(client->session()->refresh_token, "r2");
  EXPECT_EQ(run(io, changes.next()).value, SessionChange::tokens_refreshed);

  auto requests = server.requests();
  // One whoami refused with 401, one refresh, one whoami repeated with the new token: three
  // requests in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/_matrix/client/v3/refresh");
  EXPECT_EQ(requests[1].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer new");
}

TEST_F(ClientMockTest, TokenThatCannotBeRenewedIsAnnounced) {
  // requests is the total the server should see: 2 is whoami plus a refused refresh, 1 is whoami
  // alone. In the second case a refresh would succeed if it were tried, so a wrong attempt shows
  // up both in the count and in the access token.
  struct Case {
    const char* name;
    std::string rejection;
    unsigned refresh_status;
    std::size_t requests;
  } cases[] = {
      {"renewal refused", kExpired, 401, 2},
      {"hard logout: no renewal tried", R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown access token"})", 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockHttpServer server([&](const MockRequest& r) {
      if (r.target == "/_matrix/client/v3/refresh") {
        return c.refresh_status == 200 ? MockReply::json(200, R"({"access_token":"new"})")
                                       : MockReply::json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid refresh token"})");
      }
      return MockReply::json(401, c.rejection);
    });
    auto client = signed_in_client(server);
    auto changes = client->subscribe_to_session_changes();
    try {
      run(io, client->whoami());
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.errcode(), "M_UNKNOWN_TOKEN");
    }
    EXPECT_EQ(run(io, changes.next()).value, SessionChange::unknown_token);
    EXPECT_EQ(server.requests().size(), c.requests);
    // Announcing the loss does not clear or change the session held by the client.
    EXPECT_EQ(client->session()->access_token, "old");
  }
}

TEST_F(ClientMockTest, ARenewalThatCannotBeDoneJustNowKeepsTheSession) {
  // No answer, a server error and "too many requests" say nothing about the refresh token: the
  // session must survive them (it used to be declared dead on the last two, deleting the store).
  const std::function<MockReply()> failures[] = {
      [] { return MockReply::dropped(); },
      [] { return MockReply::json(503, R"({"errcode":"M_UNKNOWN","error":"Service unavailable"})"); },
      [] { return MockReply::json(429, R"({"errcode":"M_LIMIT_EXCEEDED","retry_after_ms":1})"); },
  };
  // Each pass gets its own server and client, so a renewal in one cannot affect the next. The 429
  // reply asks for a wait of only 1 ms, which keeps the test short if it is honoured.
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(i);
    // Atomic because the server is not given io, so its handler may run on another thread than the
    // one that flips this.
    std::atomic<bool> answering{false};
    MockHttpServer server([&](const MockRequest& r) {
      if (r.target == "/_matrix/client/v3/refresh") {
        if (!answering) return failures[i]();
        return MockReply::json(200, R"({"access_token":"new","refresh_token":"r2"})");
      }
      if (r.headers.at("authorization") == "Bearer old") return MockReply::json(401, kExpired);
      return MockReply::json(200, kWhoami);
    });
    auto client = signed_in_client(server);
    auto changes = client->subscribe_to_session_changes();
    // The request fails as a network failure (which sync tries again after), but the session is
    // not declared dead: nothing is announced.
    try {
      run(io, client->whoami());
      // Unlike FAIL(), this does not return, so the checks on the session still run for this pass
      // and the following ones.
      ADD_FAILURE() << "the request succeeded";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is_network()) << e.what();
    }
    EXPECT_EQ(client->session()->access_token, "old");
    EXPECT_EQ(client->session()->refresh_token, "r1");
    // Once the server answers again, the next request renews with the same refresh token.
    answering = true;
    EXPECT_EQ(run(io, client->whoami()).user_id.str(), "@a:example.org");
    // The first change read must be the renewal. Had the failed attempt announced unknown_token,
    // that would have come out here instead.
    auto first = run(io, changes.next());
    EXPECT_EQ(first.value, SessionChange::tokens_refreshed);
    EXPECT_EQ(client->session()->access_token, "new");
  }
}

// Three requests meet the same expired token. They have to share one renewal, since a second one
// would send a refresh token that has already been used.
TEST_F(ClientMockTest, ConcurrentRejectionsRenewOnlyOnce) {
  std::atomic<int> refreshes{0};
  MockHttpServer server([&](const MockRequest& r) {
    if (r.target == "/_matrix/client/v3/refresh") {
      ++refreshes;
      auto reply = MockReply::json(200, R"({"access_token":"new","refresh_token":"r2"})");
      // Holds the renewal open for 50 ms, so that the other rejections arrive while it is still in
      // flight.
      reply.delay = std::chrono::milliseconds(50);
      return reply;
    }
    if (r.headers.at("authorization") == "Bearer old") return MockReply::json(401, kExpired);
    return MockReply::json(200, kWhoami);
  });
  auto client = signed_in_client(server);
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    // co_spawn only starts the work on io; nothing proceeds until io.run() below. The completion
    // handlers run inside that call on this thread, so done can be a plain int.
    net::co_spawn(io, client->whoami(), [&](std::exception_ptr e, matrix::WhoAmI) {
      EXPECT_FALSE(e);
      ++done;
    });
  }
  io.run();
  // Catches a request left waiting for a renewal that never wakes it: io.run() could return with
  // fewer than three completions.
  EXPECT_EQ(done, 3);
  EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(ClientMockTest, RequestsBeforeSignInFail) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  auto client = Client::create(io.get_executor(), Url::parse(server.url()));
  try {
    run(io, client->whoami());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::state);
    EXPECT_STREQ(e.what(), "the client is not signed in");
  }
  // The refusal is made locally: the server would have answered 200, yet no request reached it.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientMockTest, PathSegmentsAreEncoded) {
  MockHttpServer server([](const MockRequest&) { return MockReply::json(200, "{}"); });
  auto client = signed_in_client(server);
  // The user ID holds characters that have a meaning in a URL: "/" would split the segment, "?"
  // would start a query and "#" a fragment. Encoded, the whole ID stays one segment, and the ".."
  // between two %2F cannot climb out of the profile path.
  run(io, client->get_profile(UserId::parse("@a/../b?c#d:example.org")));
  EXPECT_EQ(server.requests().at(0).target, "/_matrix/client/v3/profile/%40a%2F..%2Fb%3Fc%23d%3Aexample.org");
}

}  // namespace
