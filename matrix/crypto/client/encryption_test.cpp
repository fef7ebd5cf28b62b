#include "matrix/crypto/client/encryption.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/mock_http_server.hpp"
#include "matrix/crypto/base64.hpp"
#include "matrix/crypto/testing/key_server.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"

namespace matrix::crypto {
namespace {

class EncryptionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("velto-encryption-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A signed-in client over the stores in `dir`; no network traffic.
  std::shared_ptr<Client> client(const std::string& device, const std::string& server = "http://127.0.0.1:9") {
    auto c = Client::create(runtime::worker(), core::Url::parse(server));
    c->restore_session(auth::Session{UserId::parse("@me:example.org"), DeviceId::parse(device), "token", std::nullopt});
    c->set_extension(std::make_shared<store::AccountStores>(store::AccountStores::open(dir, "passphrase")));
    return c;
  }

  std::filesystem::path dir;
};

TEST_F(EncryptionStoreTest, IdentitySurvivesARestartAndIsStoredOnlyEncrypted) {
  std::string ed25519, curve25519;
  {
    auto first = client("DEVICE");
    auto e = runtime::block_on(Encryption::for_client(first));
    ed25519 = e->identity_ed25519();
    curve25519 = e->identity_curve25519();
    EXPECT_EQ(ed25519.size(), 43u);
    // The client keeps one: asking again gives the same object.
    EXPECT_EQ(runtime::block_on(Encryption::for_client(first)), e);
  }
  // Nothing of the machine's export is readable in the store's file.
  std::ifstream file(dir / store::CryptoStore::file_name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(curve25519), std::string::npos);
  EXPECT_EQ(bytes.find("DEVICE"), std::string::npos);

  auto restarted = runtime::block_on(Encryption::for_client(client("DEVICE")));
  EXPECT_EQ(restarted->identity_ed25519(), ed25519);
  EXPECT_EQ(restarted->identity_curve25519(), curve25519);
}

TEST_F(EncryptionStoreTest, StoreOfAnotherDeviceIsRefused) {
  runtime::block_on(Encryption::for_client(client("DEVICE")));
  EXPECT_THROW(runtime::block_on(Encryption::for_client(client("OTHER"))), matrix::Error);
}

// Member events with mistyped fields (another server's doing) are passed over; a response
// holding them is taken like any other, so sync does not ask for the same position forever.
TEST_F(EncryptionStoreTest, MistypedMemberEventsDoNotStopASyncResponse) {
  auto e = runtime::block_on(Encryption::for_client(client("DEVICE")));
  sync::SyncResponse response;
  sync::RoomUpdate room;
  room.room_id = "!r:example.org";
  for (const char* text : {R"({"type":5,"content":{"membership":"leave"}})",
                           R"({"type":"m.room.member","content":{"membership":5}})",
                           R"({"type":"m.room.member","content":["leave"]})",
                           R"({"type":"m.room.member","content":{"membership":"leave"}})"}) {
    room.timeline.push_back(nlohmann::json::parse(text));
    room.required_state.push_back(nlohmann::json::parse(text));
  }
  response.rooms.push_back(room);
  EXPECT_NO_THROW(runtime::block_on(e->receive_sync(response)));
}

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

runtime::awaitable<void> start_sync(std::shared_ptr<sync::SyncService> s) { co_await s->start(); }
runtime::awaitable<void> stop_all(std::shared_ptr<sync::SyncService> s, std::shared_ptr<Encryption> e) {
  co_await s->stop();
  co_await e->stop();
}

// The key endpoints answer only after a minute; sync answers must be applied meanwhile.
TEST_F(EncryptionStoreTest, SlowKeyEndpointsDoNotHoldUpSync) {
  testing::MockHttpServer server([](const testing::MockRequest& r) {
    testing::MockReply reply = testing::MockReply::json(200, R"({"one_time_key_counts":{"signed_curve25519":50}})");
    if (r.target.find("/keys/") != std::string::npos) reply.delay = std::chrono::minutes(1);
    return reply;
  });
  auto c = client("DEVICE", server.url());
  auto stores = c->extension<store::AccountStores>();
  std::atomic<int> served{0};
  // One answer with a room and a to-device event, then the long poll never returns.
  sync::SyncTransport transport = [&served](nlohmann::json, std::optional<std::string>,
                                            std::chrono::milliseconds) -> runtime::awaitable<nlohmann::json> {
    if (served++ == 0)
      co_return nlohmann::json{
          {"pos", "p1"},
          {"extensions", {{"to_device", {{"next_batch", "t1"}, {"events", {{{"sender", "@a:example.org"}, {"type", "m.dummy"}, {"content", nlohmann::json::object()}}}}}}}},
          {"rooms", {{"!r:example.org", {{"timeline", {{{"type", "m.room.message"}, {"event_id", "$1"}, {"sender", "@a:example.org"}, {"content", {{"body", "hi"}}}}}}}}}}};
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return nlohmann::json::object();
  };
  auto sync = sync::SyncService::create(transport, "@me:example.org", stores->state, stores->event_cache);
  auto encryption = runtime::block_on(Encryption::for_client(c));
  encryption->attach_to(*sync);
  runtime::block_on(start_sync(sync));

  // The first key request (an upload or a query) is on its way and will not be answered for a
  // minute; meanwhile the sync answer is applied.
  auto key_request_sent = [&] {
    for (const auto& r : server.requests())
      if (r.target.find("/keys/") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(key_request_sent));
  EXPECT_TRUE(eventually([&] { return stores->state->value(sync::pos_key) == "p1"; }));
  EXPECT_TRUE(stores->state->room("!r:example.org"));
  // The to-device position moved on with the response: its events were handed to the machine first.
  EXPECT_EQ(stores->state->value(sync::to_device_since_key), "t1");
  runtime::block_on(stop_all(sync, encryption));
}

// A first start's key upload makes the server note the new device in every room; sent beside
// the first sync request it slows the first rooms down, so the key requests wait for the first
// answer. When no answer comes, they go out after a pause all the same.
TEST_F(EncryptionStoreTest, TheFirstKeyRequestsFollowSyncsFirstAnswerOrAPause) {
  testing::MockHttpServer server([](const testing::MockRequest&) {
    return testing::MockReply::json(200, R"({"one_time_key_counts":{"signed_curve25519":50}})");
  });
  auto key_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.find("/keys/") != std::string::npos) ++n;
    return n;
  };
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "sync answers" : "sync never answers");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto c = client("DEVICE", server.url());
    auto stores = c->extension<store::AccountStores>();
    const std::size_t before = key_requests();
    std::atomic<int> served{0};
    std::atomic<bool> keys_during_first_request{false}, first_answered{false};
    sync::SyncTransport transport = [&, answers](nlohmann::json, std::optional<std::string>,
                                                 std::chrono::milliseconds) -> runtime::awaitable<nlohmann::json> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      if (answers && served++ == 0) {
        // The server takes a moment with the first rooms; no key request may go out meanwhile.
        t.expires_after(std::chrono::milliseconds(300));
        co_await t.async_wait(boost::asio::use_awaitable);
        if (key_requests() != before) keys_during_first_request = true;
        first_answered = true;
        co_return nlohmann::json{{"pos", "p1"}};
      }
      t.expires_after(std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return nlohmann::json::object();
    };
    auto sync = sync::SyncService::create(transport, "@me:example.org", stores->state, stores->event_cache);
    auto encryption = runtime::block_on(Encryption::for_client(c));
    const auto start = std::chrono::steady_clock::now();
    encryption->attach_to(*sync);
    runtime::block_on(start_sync(sync));
    EXPECT_TRUE(eventually([&] { return key_requests() > before; }));
    const auto waited = std::chrono::steady_clock::now() - start;
    if (answers) {
      EXPECT_TRUE(eventually([&] { return first_answered.load(); }));
      EXPECT_FALSE(keys_during_first_request);
      EXPECT_LT(waited, Encryption::kFirstKeyRequestsWithin);  // woken by the answer
    } else {
      EXPECT_GE(waited, Encryption::kFirstKeyRequestsWithin);
    }
    runtime::block_on(stop_all(sync, encryption));
  }
}

// Decrypting through the client writes one row per new event (its replay record) and nothing
// else; a restart reads the same state back from those rows.
TEST_F(EncryptionStoreTest, DecryptingWritesOnlyTheRowsItTouches) {
  testing::KeyServer server;
  OlmMachine me = OlmMachine::create("@me:example.org", "DEVICE");
  OlmMachine peer = OlmMachine::create("@peer:example.org", "PEER");
  server.run(me);
  server.run(peer);
  peer.update_tracked_users({"@me:example.org"});
  server.run(peer);
  if (auto claim = peer.get_missing_sessions({"@me:example.org"})) server.send(peer, {*claim});
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (int room = 0; room < 3; ++room) {
    const std::string room_id = "!r" + std::to_string(room) + ":example.org";
    server.send(peer, peer.share_room_key(room_id, {"@me:example.org"}, {}, 0));
    for (int i = 0; i < 2; ++i)
      events.push_back({room_id, {{"type", "m.room.encrypted"}, {"sender", "@peer:example.org"},
                                  {"event_id", "$" + std::to_string(events.size())}, {"origin_server_ts", 1},
                                  {"content", peer.encrypt_room_event(room_id, "m.room.message", {{"body", "hi"}})}}});
  }
  server.deliver(me);
  {
    auto c = client("DEVICE");
    store::CryptoStore& store = *c->extension<store::AccountStores>()->crypto;
    store.transaction([&] {
      for (const auto& [key, text] : me.all_records().records) store.put(key.collection, key.group, key.id, *text);
    });
    auto e = runtime::block_on(Encryption::for_client(c));
    EXPECT_EQ(e->identity_curve25519(), me.identity_curve25519());
    const std::int64_t before = store.rows_changed();
    for (const auto& [room, event] : events)
      EXPECT_EQ(runtime::block_on(e->decrypt_room_event(room, event)).event["content"]["body"], "hi");
    EXPECT_EQ(store.rows_changed() - before, static_cast<std::int64_t>(events.size()));
    for (const auto& [room, event] : events) runtime::block_on(e->decrypt_room_event(room, event));
    EXPECT_EQ(store.rows_changed() - before, static_cast<std::int64_t>(events.size()));  // nothing new
  }
  auto restarted = runtime::block_on(Encryption::for_client(client("DEVICE")));
  auto [room, event] = events.back();
  EXPECT_EQ(runtime::block_on(restarted->decrypt_room_event(room, event)).event["content"]["body"], "hi");
  event["event_id"] = "$replayed";
  try {
    runtime::block_on(restarted->decrypt_room_event(room, event));
    ADD_FAILURE() << "a replayed index was accepted after the restart";
  } catch (const DecryptionError& err) {
    EXPECT_EQ(err.reason(), DecryptionError::Reason::replayed_index);
  }
}

// A store an earlier version wrote whole is read once, then kept as records.
TEST_F(EncryptionStoreTest, StateSavedWholeIsMovedToRecords) {
  const olm::Account account = olm::Account::create();
  const nlohmann::json whole = {
      {"version", 1}, {"user_id", "@me:example.org"}, {"device_id", "DEVICE"},
      {"account", base64_encode(account.serialise())}, {"device_keys_uploaded", true}, {"fallback_needed", false},
      {"tracked_users", {{"@me:example.org", false}}}, {"devices", nlohmann::json::object()},
      {"olm_sessions", nlohmann::json::object()}, {"inbound_group_sessions", nlohmann::json::array()},
      {"outbound_group_sessions", nlohmann::json::object()}, {"replay_guard", nlohmann::json::array()},
      {"withheld", nlohmann::json::array()}, {"no_olm_notified", nlohmann::json::array()}};
  {
    auto c = client("DEVICE");
    c->extension<store::AccountStores>()->crypto->put_value(Encryption::state_name, whole.dump());
    auto e = runtime::block_on(Encryption::for_client(c));
    EXPECT_EQ(e->identity_curve25519(), account.curve25519_key());
    EXPECT_FALSE(c->extension<store::AccountStores>()->crypto->value(Encryption::state_name));
  }
  auto c = client("DEVICE");
  EXPECT_FALSE(c->extension<store::AccountStores>()->crypto->list("account").empty());
  EXPECT_EQ(runtime::block_on(Encryption::for_client(c))->identity_curve25519(), account.curve25519_key());
}

}  // namespace
}  // namespace matrix::crypto
