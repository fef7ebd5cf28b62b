// The sync service against the real homeserver: an invitation reaches the store, and a restarted
// service resumes from the stored position.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace matrix;
using namespace std::chrono_literals;

namespace {

// Serves as the transaction id of a send: the homeserver treats a repeated id from the same device
// as a retry and would not create a second event.
std::string random_name(const char* prefix) {
  std::random_device rd;
  return prefix + std::to_string(rd()) + std::to_string(rd());
}

// A fresh user through open registration, signed in on a new client.
std::shared_ptr<Client> register_user(const std::string& hs, const char* prefix) {
  // The client registers the user while it has no session yet; the ids and token it gets back then
  // sign in that same client.
  auto client = Client::create(runtime::worker(), core::Url::parse(hs));
  auto user = runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), prefix, true));
  client->restore_session({UserId::parse(user.user_id), DeviceId::parse(user.device_id), user.access_token, std::nullopt});
  return client;
}

// Blocks the calling thread until the answer is there, so the next step of a test can rely on the
// server having handled this one.
json call(const std::shared_ptr<Client>& client, core::Method method, std::vector<std::string> path, json body) {
  core::ApiRequest req;
  req.method = method;
  req.path = std::move(path);
  req.body = std::move(body);
  return runtime::block_on(client->request(std::move(req)));
}

// Polls `done` every 50 ms on the calling thread. The check after the loop counts a condition that
// came true during the last sleep, and makes `done` run at least once even with a zero limit.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using matrix::testing::TempDir;

// The subscriber's next item, lag or close; nothing when none comes within `limit`.
template <typename T>
std::optional<runtime::Received<T>> next_within(runtime::Subscriber<T>& sub, std::chrono::seconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The coroutine reaches `sub` and `limit` through the lambda's reference captures. The lambda is
  // a temporary that lives until block_on returns, so they stay valid throughout.
  return runtime::block_on([&]() -> runtime::awaitable<std::optional<runtime::Received<T>>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // The operator waits for the first of the two to succeed and cancels the other. Index 0 is the
    // subscriber's result; index 1 means the timer ran out.
    auto first = co_await (sub.next() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
  }());
}

bool cached(const store::AccountStores& s, const std::string& room, const std::string& event_id) {
  return s.event_cache->event(room, event_id).has_value();
}

}  // namespace

// Two service runs share one store directory. The first follows an invitation through to the join
// and leaves a position behind; the second has to begin at that position and bring in a message
// written in between.
TEST(SyncWithSynapse, AnInvitationReachesTheStoreAndARestartResumes) {
  auto hs = matrix::testing::test_homeserver();
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  auto alice = register_user(*hs, "alice");
  auto bob = register_user(*hs, "bob");
  const std::string alice_id = alice->user_id()->str();
  TempDir dir;
  const std::string passphrase = "store-passphrase-of-this-test-0123456789abc";
  sync::SyncSettings settings;
  settings.poll_timeout = 5s;

  // Declared outside the block because the second run needs both after the first run's service and
  // stores have gone out of scope.
  std::string room_id;
  std::string stored_pos;
  {
    auto opened = std::make_shared<store::AccountStores>(store::AccountStores::open(dir.path(), passphrase));
    const store::AccountStores& stores = *opened;
    // The service below is built from the client and the settings only, so the stores are attached
    // to the client first.
    alice->set_extension(opened);
    auto service = sync::SyncService::for_client(alice, settings);
    // Subscribed before the start, so the first item cannot be published while nobody listens.
    auto sub = service->subscribe();
    runtime::block_on(service->start());
    auto first = next_within(sub, 60s);
    ASSERT_TRUE(first) << "no first sync";
    EXPECT_EQ(first->status, runtime::StreamStatus::item);

    // Created only after the first sync, so the invitation has to come in through a service that
    // is already running.
    json created = call(bob, core::Method::post, {"_matrix", "client", "v3", "createRoom"},
                        {{"name", "Invitation test"}, {"topic", "from bob"}, {"invite", {alice_id}}});
    room_id = created.at("room_id").get<std::string>();

    ASSERT_TRUE(eventually([&] {
      auto room = stores.state->room(room_id);
      return room && room->membership == store::Membership::invited;
    })) << "the invitation did not reach the store; sync state " << sync::to_string(service->state());
    EXPECT_EQ(stores.state->room(room_id)->name, "Invitation test");
    // An invited user gets only a stripped excerpt of the room's state. It must be there now and
    // gone after the join, when the full state takes its place.
    EXPECT_FALSE(stores.state->stripped_state(room_id).empty());

    // The join's answer is ignored: the change to joined has to show up in the store.
    call(alice, core::Method::post, {"_matrix", "client", "v3", "join", room_id}, json::object());
    ASSERT_TRUE(eventually([&] {
      auto room = stores.state->room(room_id);
      return room && room->membership == store::Membership::joined;
    }));
    auto topic = stores.state->state_event(room_id, "m.room.topic", "");
    ASSERT_TRUE(topic);
    EXPECT_EQ((*topic)["content"]["topic"], "from bob");
    EXPECT_TRUE(stores.state->stripped_state(room_id).empty());

    runtime::block_on(service->stop());
    EXPECT_EQ(service->state(), sync::SyncState::terminated);
    // Read after the stop, so no further poll moves the position on; the second run is compared
    // with exactly this value.
    stored_pos = stores.state->value(sync::pos_key).value_or("");
    ASSERT_FALSE(stored_pos.empty());
    // The client outlives this block, and its shared reference alone would keep the first stores
    // alive beyond it.
    alice->set_extension(std::shared_ptr<store::AccountStores>());  // the files are opened again below
  }

  // While nothing syncs, bob writes; a new service on the reopened store picks up from there.
  json sent = call(bob, core::Method::put,
                   {"_matrix", "client", "v3", "rooms", room_id, "send", "m.room.message", random_name("txn")},
                   {{"msgtype", "m.text"}, {"body", "written while alice was away"}});
  const std::string event_id = sent.at("event_id").get<std::string>();

  auto stores = store::AccountStores::open(dir.path(), passphrase);
  ASSERT_TRUE(stores.state->room(room_id));  // the state of the first run is there
  // The transport may run on a worker thread while the test reads the list, so both sides take
  // this mutex.
  std::mutex m;
  std::vector<std::optional<std::string>> positions;
  sync::SyncTransport inner = sync::make_client_sync_transport(alice);
  sync::SyncTransport recording = [&, inner](json body, std::optional<std::string> pos, std::chrono::milliseconds t) {
    {
      // The position is copied before it is moved into the inner transport. The inner scope
      // releases the lock before the request starts, so a long poll never holds it.
      std::lock_guard lock(m);
      positions.push_back(pos);
    }
    return inner(std::move(body), std::move(pos), t);
  };
  // Built with create instead of for_client, so that the recording transport and the reopened
  // stores can be passed in directly.
  auto service = sync::SyncService::create(recording, alice_id, stores.state, stores.event_cache, settings);
  runtime::block_on(service->start());
  ASSERT_TRUE(eventually([&] { return cached(stores, room_id, event_id); }))
      << "the message did not arrive; sync state " << sync::to_string(service->state());
  runtime::block_on(service->stop());
  std::lock_guard lock(m);
  ASSERT_FALSE(positions.empty());
  // Only the first request shows where the run began, as later ones carry newer positions. A fresh
  // start would have recorded nullopt here, which never equals a stored string.
  EXPECT_EQ(positions.front(), stored_pos);  // resumed, not started afresh
}

TEST(SyncWithSynapse, AWrongPathIsReportedAsMissingSlidingSync) {
  auto hs = matrix::testing::test_homeserver();
  if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
  auto alice = register_user(*hs, "nosync");
  TempDir dir;
  auto stores = store::AccountStores::open(dir.path(), "passphrase");
  // A real answer of the server to an endpoint it does not serve.
  sync::SyncTransport wrong_path = [weak = std::weak_ptr<Client>(alice)](json body, std::optional<std::string>,
                                                                         std::chrono::milliseconds) {
    // The weak pointer and body are passed as parameters because a coroutine keeps its parameters
    // in its own frame, while captures would vanish with this temporary lambda.
    return [](std::weak_ptr<Client> weak, json body) -> boost::asio::awaitable<json> {
      core::ApiRequest req;
      req.method = core::Method::post;
      req.path = {"_matrix", "client", "unstable", "org.example.no_such_sync", "sync"};
      req.body = std::move(body);
      // The locked pointer is a temporary that lasts until the co_await completes, so the client
      // stays alive for the whole request.
      co_return co_await weak.lock()->request(std::move(req));
    }(weak, std::move(body));
  };
  auto service = sync::SyncService::create(wrong_path, alice->user_id()->str(), stores.state, stores.event_cache);
  runtime::block_on(service->start());
  // The refusal arrives in a poll made by the running service, so the state is polled for before
  // the error text is compared.
  ASSERT_TRUE(eventually([&] { return service->state() == sync::SyncState::error; }));
  EXPECT_EQ(service->error(), sync::no_sliding_sync_text);
}
