// End-to-end encryption against the real test homeserver, with an independent client (the test
// peer) on the other side: room keys, Olm sessions, device lists and one-time keys as a real
// deployment exercises them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "matrix/client.hpp"
#include "matrix/core/testing/homeserver.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/room/send.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "src/core/device_keys_check.hpp"
#include "src/lib/test_app.hpp"
#include "tests/support/peer/peer_process.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using matrix::crypto::DecryptionError;
using velto::testing::PeerProcess;

// Every log line of the process, for the checks that count log entries.
class CapturingSink : public runtime::log::Sink {
 public:
  void write_line(std::string_view line) noexcept override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::vector<std::string> matching(std::string_view text) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

CapturingSink* log_sink() {
  static CapturingSink* sink = [] {
    auto owned = std::make_unique<CapturingSink>();
    CapturingSink* raw = owned.get();
    runtime::log::install(std::make_unique<runtime::log::Logger>(runtime::log::Filter::parse_lenient("info"),
                                                                 std::move(owned)));
    return raw;
  }();
  return sink;
}

std::string random_name() { return matrix::testing::random_suffix(); }

// One signed-in device of our client: its stores in a temporary directory, its encryption and
// its sync running as in a session.
struct OurDevice {
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::crypto::Encryption> encryption;
  std::shared_ptr<matrix::sync::SyncService> sync;
  std::filesystem::path dir;
  std::string passphrase;

  ~OurDevice() {
    if (sync) runtime::block_on(stop(sync));
    if (encryption) runtime::block_on(stop_keys(encryption));
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  static runtime::awaitable<void> stop(std::shared_ptr<matrix::sync::SyncService> s) { co_await s->stop(); }
  static runtime::awaitable<void> stop_keys(std::shared_ptr<matrix::crypto::Encryption> e) { co_await e->stop(); }

  std::string user_id() const { return client->user_id()->str(); }
  std::string device_id() const { return client->device_id()->str(); }
};

runtime::awaitable<void> login(std::shared_ptr<matrix::Client> client, std::string user, std::string password) {
  matrix::auth::PasswordLogin login;
  login.user = std::move(user);
  login.password = std::move(password);
  login.initial_device_display_name = "e2ee test";
  co_await client->login_password(std::move(login));
}

runtime::awaitable<void> start(OurDevice* d, bool with_sync) {
  d->encryption = co_await matrix::crypto::Encryption::for_client(d->client);
  co_await d->encryption->send_outgoing_requests();
  if (!with_sync) co_return;
  d->sync = matrix::sync::SyncService::for_client(d->client);
  d->encryption->attach_to(*d->sync);
  co_await d->sync->start();
}

std::unique_ptr<OurDevice> sign_in(const std::string& hs, const matrix::testing::TestUser& user, bool with_sync = true) {
  auto d = std::make_unique<OurDevice>();
  d->dir = std::filesystem::temp_directory_path() / ("velto-e2ee-" + random_name());
  d->passphrase = "passphrase " + random_name();
  std::filesystem::create_directories(d->dir);
  d->client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(hs));
  runtime::block_on(login(d->client, user.localpart, user.password));
  d->client->set_extension(std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(d->dir, d->passphrase)));
  runtime::block_on(start(d.get(), with_sync));
  return d;
}

// The same device started again, as the app does: a new client over the same stores and session,
// its encryption read back from the crypto store, its sync resumed. Nothing is sent before sync.
std::unique_ptr<OurDevice> restart(std::unique_ptr<OurDevice> old, const std::string& hs) {
  auto d = std::make_unique<OurDevice>();
  const matrix::auth::Session session = *old->client->session();
  d->dir = std::exchange(old->dir, {});
  d->passphrase = old->passphrase;
  old.reset();
  d->client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(hs));
  d->client->restore_session(session);
  d->client->set_extension(std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(d->dir, d->passphrase)));
  d->encryption = runtime::block_on(matrix::crypto::Encryption::for_client(d->client));
  d->sync = matrix::sync::SyncService::for_client(d->client);
  d->encryption->attach_to(*d->sync);
  runtime::block_on(d->sync->start());
  return d;
}

runtime::awaitable<json> api(std::shared_ptr<matrix::Client> client, matrix::core::Method method,
                             std::vector<std::string> path, json body) {
  matrix::core::ApiRequest request;
  request.method = method;
  request.path = std::move(path);
  if (!body.is_null()) request.body = std::move(body);
  co_return co_await client->request(std::move(request));
}

json call(const OurDevice& d, matrix::core::Method method, std::vector<std::string> path, json body = nullptr) {
  return runtime::block_on(api(d.client, method, std::move(path), std::move(body)));
}

runtime::awaitable<matrix::crypto::DecryptedRoomEvent> decrypt(std::shared_ptr<matrix::crypto::Encryption> e,
                                                               std::string room, json event) {
  co_return co_await e->decrypt_room_event(std::move(room), std::move(event));
}

// The event as the server holds it, decrypted once its room key has arrived through sync.
// Returns the last decryption failure when the key does not come within the time limit.
struct Outcome {
  std::optional<json> cleartext;
  std::optional<DecryptionError::Reason> reason;
  std::string message;
};
Outcome decrypt_when_possible(const OurDevice& d, const std::string& room, const std::string& event_id,
                              std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Outcome out;
  for (;;) {
    json event = call(d, matrix::core::Method::get, {"_matrix", "client", "v3", "rooms", room, "event", event_id});
    try {
      out.cleartext = runtime::block_on(decrypt(d.encryption, room, event)).event;
      return out;
    } catch (const DecryptionError& e) {
      out.reason = e.reason();
      out.message = e.what();
      if (e.reason() != DecryptionError::Reason::missing_room_key || std::chrono::steady_clock::now() > deadline)
        return out;
    }
    std::this_thread::sleep_for(300ms);
  }
}

runtime::awaitable<matrix::room::SentEvent> send_text(std::shared_ptr<matrix::Client> client, std::string room,
                                                      std::string body) {
  json content = {{"msgtype", "m.text"}, {"body", std::move(body)}};
  std::string type = "m.room.message";
  std::string txn = matrix::room::make_transaction_id();
  co_return co_await matrix::room::send_event(std::move(client), std::move(room), std::move(type),
                                              std::move(content), std::move(txn));
}

void wait_until(const std::function<bool()>& ready, std::chrono::seconds limit, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "timed out waiting for " << what;
    std::this_thread::sleep_for(200ms);
  }
}

bool room_synced_encrypted(const OurDevice& d, const std::string& room) {
  auto info = d.client->extension<matrix::store::AccountStores>()->state->room(room);
  return info && info->encrypted && info->membership == matrix::store::Membership::joined;
}

std::uint64_t server_key_count(const OurDevice& d) {
  json answer = call(d, matrix::core::Method::post, {"_matrix", "client", "v3", "keys", "upload"}, json::object());
  return answer["one_time_key_counts"].value("signed_curve25519", 0);
}

class E2eeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::testing::test_homeserver();
    if (!hs) GTEST_SKIP() << "VELTO_TEST_HOMESERVER is not set";
    homeserver = *hs;
    log_sink();
  }
  matrix::testing::TestUser new_user() {
    auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
    return runtime::block_on(matrix::testing::register_user(client->http(), client->homeserver(), "velto"));
  }
  json peer_login(PeerProcess& peer, const std::string& name) {
    return peer.call("login", {{"base_url", homeserver}, {"user", name + "_" + random_name()}, {"password", "peer pw"}});
  }
  std::string homeserver;
};

TEST_F(E2eeTest, PeerAndOurClientReadEachOthersMessages) {
  auto user = new_user();
  auto me = sign_in(homeserver, user);
  PeerProcess alice;
  const json alice_id = peer_login(alice, "alice");
  const std::string room =
      alice.call("create_room", {{"invite", json::array({user.user_id})}, {"name", "secret"}})["room_id"];
  call(*me, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", room, "join"}, json::object());
  alice.call("wait_device", {{"user_id", me->user_id()}, {"device_id", me->device_id()}});

  // The peer sends; our client receives the room key over Olm and reads the message.
  const std::string from_peer = alice.call("send", {{"room_id", room}, {"body", "hello from the peer"}})["event_id"];
  Outcome read = decrypt_when_possible(*me, room, from_peer);
  ASSERT_TRUE(read.cleartext) << read.message;
  EXPECT_EQ((*read.cleartext)["type"], "m.room.message");
  EXPECT_EQ((*read.cleartext)["content"]["body"], "hello from the peer");
  EXPECT_EQ((*read.cleartext)["sender"], alice_id["user_id"]);

  // Our client sends through the room-send path; the peer decrypts it.
  wait_until([&] { return room_synced_encrypted(*me, room); }, 30s, "the room to sync");
  auto sent = runtime::block_on(send_text(me->client, room, "hello from velto"));
  EXPECT_TRUE(sent.encrypted);
  json seen = alice.call("wait_message", {{"room_id", room}, {"body", "hello from velto"}, {"timeout_ms", 30000}});
  EXPECT_EQ(seen["event_id"], sent.event_id);
  EXPECT_EQ(seen["encrypted"], true);
  EXPECT_EQ(seen["sender"], user.user_id);
  json raw = call(*me, matrix::core::Method::get, {"_matrix", "client", "v3", "rooms", room, "event", sent.event_id});
  EXPECT_EQ(raw["type"], "m.room.encrypted");  // the server never saw the text
  EXPECT_EQ(raw.dump().find("hello from velto"), std::string::npos);

  // A second message reuses the shared key and still reads on the other side; our own copy too.
  auto again = runtime::block_on(send_text(me->client, room, "second"));
  alice.call("wait_message", {{"room_id", room}, {"body", "second"}, {"timeout_ms", 30000}});
  Outcome own = decrypt_when_possible(*me, room, again.event_id);
  ASSERT_TRUE(own.cleartext) << own.message;
  EXPECT_EQ((*own.cleartext)["content"]["body"], "second");
}

TEST_F(E2eeTest, MessageFromBeforeOurDeviceIsUndecryptableWithItsReason) {
  auto user = new_user();
  PeerProcess alice;
  peer_login(alice, "alice");
  const std::string room = alice.call("create_room", {{"invite", json::array({user.user_id})}})["room_id"];
  const std::string early = alice.call("send", {{"room_id", room}, {"body", "before you came"}})["event_id"];

  auto me = sign_in(homeserver, user);
  call(*me, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", room, "join"}, json::object());
  alice.call("wait_device", {{"user_id", me->user_id()}, {"device_id", me->device_id()}});
  const std::string later = alice.call("send", {{"room_id", room}, {"body", "after you came"}})["event_id"];
  Outcome now = decrypt_when_possible(*me, room, later);
  ASSERT_TRUE(now.cleartext) << now.message;

  Outcome before = decrypt_when_possible(*me, room, early, 2s);
  EXPECT_FALSE(before.cleartext);
  ASSERT_TRUE(before.reason);
  // The peer keeps its room key when someone joins, so we hold it from a later index; had it
  // rotated, we would hold no key for that session at all.
  EXPECT_TRUE(*before.reason == DecryptionError::Reason::unknown_message_index ||
              *before.reason == DecryptionError::Reason::missing_room_key ||
              *before.reason == DecryptionError::Reason::withheld)
      << before.message;
  EXPECT_FALSE(before.message.empty());
  // The client carries on: it still sends in the room.
  wait_until([&] { return room_synced_encrypted(*me, room); }, 30s, "the room to sync");
  auto sent = runtime::block_on(send_text(me->client, room, "still here"));
  alice.call("wait_message", {{"room_id", room}, {"body", "still here"}, {"timeout_ms", 30000}});
  EXPECT_TRUE(sent.encrypted);
}

TEST_F(E2eeTest, SecondDeviceOfOursReceivesNewRoomKeys) {
  auto user = new_user();
  auto first = sign_in(homeserver, user);
  PeerProcess alice;
  peer_login(alice, "alice");
  const std::string room = alice.call("create_room", {{"invite", json::array({user.user_id})}})["room_id"];
  call(*first, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", room, "join"}, json::object());
  alice.call("wait_device", {{"user_id", first->user_id()}, {"device_id", first->device_id()}});
  alice.call("send", {{"room_id", room}, {"body", "one device"}});

  auto second = sign_in(homeserver, user);
  ASSERT_NE(second->device_id(), first->device_id());
  alice.call("wait_device", {{"user_id", second->user_id()}, {"device_id", second->device_id()}});
  const std::string to_both = alice.call("send", {{"room_id", room}, {"body", "two devices"}})["event_id"];
  for (const OurDevice* d : {first.get(), second.get()}) {
    Outcome read = decrypt_when_possible(*d, room, to_both);
    ASSERT_TRUE(read.cleartext) << d->device_id() << ": " << read.message;
    EXPECT_EQ((*read.cleartext)["content"]["body"], "two devices");
  }

  // Our first device, once it has seen the new device in its list, shares its own key with it.
  wait_until([&] { return room_synced_encrypted(*first, room); }, 30s, "the room to sync");
  auto sent = runtime::block_on(send_text(first->client, room, "from my other device"));
  Outcome mine = decrypt_when_possible(*second, room, sent.event_id);
  ASSERT_TRUE(mine.cleartext) << mine.message;
  EXPECT_EQ((*mine.cleartext)["content"]["body"], "from my other device");
}

TEST_F(E2eeTest, OneTimeKeysAreReplenishedAfterClaims) {
  auto user = new_user();
  auto me = sign_in(homeserver, user);
  const std::uint64_t full = server_key_count(*me);
  ASSERT_GT(full, 5u);

  // Someone else claims five of our one-time keys.
  auto other = sign_in(homeserver, new_user(), false);
  for (int i = 0; i < 5; ++i)
    call(*other, matrix::core::Method::post, {"_matrix", "client", "v3", "keys", "claim"},
         {{"one_time_keys", {{me->user_id(), {{me->device_id(), "signed_curve25519"}}}}}});
  EXPECT_EQ(server_key_count(*me), full - 5);

  // The next sync reports the lower count; our client uploads new keys.
  wait_until([&] { return server_key_count(*me) == full; }, 60s, "the one-time keys to be topped up");
}

// Every start used to publish 50 more one-time keys before the first sync said how many the server
// held; the account keeps only the newest 100, so after a few starts the server handed peers keys
// this device had forgotten, and their room keys never arrived.
TEST_F(E2eeTest, AfterTenRestartsAPeerStillReachesUsWithANewOlmSession) {
  auto user = new_user();
  auto me = sign_in(homeserver, user);
  auto stored_pos = [](const OurDevice& d) {
    return d.client->extension<matrix::store::AccountStores>()->state->value(matrix::sync::pos_key);
  };
  wait_until([&] { return stored_pos(*me).has_value(); }, 30s, "the first sync");
  for (int i = 0; i < 10; ++i) {
    const auto before = stored_pos(*me);
    me = restart(std::move(me), homeserver);
    // Something new for the long poll to return at once; its answer (with the server's key count)
    // is applied before the next start.
    call(*me, matrix::core::Method::put,
         {"_matrix", "client", "v3", "user", me->user_id(), "account_data", "org.velto.test.start"}, {{"start", i}});
    wait_until([&] { return stored_pos(*me) != before; }, 30s, "a sync after the restart");
  }
  EXPECT_LE(server_key_count(*me), matrix::crypto::olm::kMaxOneTimeKeys);

  // A peer that has never talked to us claims one of our keys for a new Olm session.
  PeerProcess alice;
  peer_login(alice, "alice");
  const std::string room = alice.call("create_room", {{"invite", json::array({user.user_id})}})["room_id"];
  call(*me, matrix::core::Method::post, {"_matrix", "client", "v3", "rooms", room, "join"}, json::object());
  alice.call("wait_device", {{"user_id", me->user_id()}, {"device_id", me->device_id()}});
  const std::string event = alice.call("send", {{"room_id", room}, {"body", "after ten restarts"}})["event_id"];
  Outcome read = decrypt_when_possible(*me, room, event);
  ASSERT_TRUE(read.cleartext) << read.message;
  EXPECT_EQ((*read.cleartext)["content"]["body"], "after ten restarts");
}

runtime::awaitable<void> run_check(velto::testing::RecordingApp* app, std::shared_ptr<matrix::Client> client) {
  co_await velto::check_device_keys_after(app, std::move(client), 0ms);
}

TEST_F(E2eeTest, DeviceKeyCheckReportsOnlyARealMismatch) {
  auto user = new_user();
  auto me = sign_in(homeserver, user, false);

  // The server publishes exactly our key: no event, an info line.
  velto::testing::RecordingApp app;
  runtime::block_on(run_check(&app, me->client));
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(log_sink()->matching("device identity key matches the server device=" + me->device_id()).size(), 1u);

  // The same device with its crypto store lost: a new identity the server does not publish.
  OurDevice lost;
  lost.dir = std::filesystem::temp_directory_path() / ("velto-e2ee-" + random_name());
  std::filesystem::create_directories(lost.dir);
  lost.client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  lost.client->restore_session(*me->client->session());
  lost.client->set_extension(std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(lost.dir, "another passphrase")));
  lost.encryption = runtime::block_on(matrix::crypto::Encryption::for_client(lost.client));
  ASSERT_NE(lost.encryption->identity_ed25519(), me->encryption->identity_ed25519());
  runtime::block_on(run_check(&app, lost.client));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "device_keys_mismatch");
  EXPECT_EQ(app.events[0].second, "null");
  const auto errors = log_sink()->matching("device identity key mismatch device=" + me->device_id());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
  EXPECT_NE(errors[0].find("local=" + lost.encryption->identity_ed25519()), std::string::npos);

  // A device that never published keys: a warning, no event.
  velto::testing::RecordingApp quiet;
  OurDevice fresh;
  fresh.client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse(homeserver));
  runtime::block_on(login(fresh.client, user.localpart, user.password));
  fresh.dir = std::filesystem::temp_directory_path() / ("velto-e2ee-" + random_name());
  std::filesystem::create_directories(fresh.dir);
  fresh.client->set_extension(std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(fresh.dir, "third passphrase")));
  fresh.encryption = runtime::block_on(matrix::crypto::Encryption::for_client(fresh.client));
  runtime::block_on(run_check(&quiet, fresh.client));
  EXPECT_TRUE(quiet.events.empty());
  EXPECT_EQ(log_sink()->matching("server has no identity key for this device device=" + fresh.device_id()).size(), 1u);
}

}  // namespace

namespace {

// A keys query that fails leaves no trace: no log entry, no event.
TEST(DeviceKeyCheck, FailedQueryIsSilent) {
  CapturingSink* sink = log_sink();
  OurDevice d;
  d.dir = std::filesystem::temp_directory_path() / ("velto-e2ee-" + random_name());
  std::filesystem::create_directories(d.dir);
  d.client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  d.client->restore_session(matrix::auth::Session{matrix::UserId::parse("@me:example.org"),
                                                  matrix::DeviceId::parse("SILENT" + random_name()), "token",
                                                  std::nullopt});
  d.client->set_extension(std::make_shared<matrix::store::AccountStores>(
      matrix::store::AccountStores::open(d.dir, "passphrase")));
  d.encryption = runtime::block_on(matrix::crypto::Encryption::for_client(d.client));
  velto::testing::RecordingApp app;
  runtime::block_on(run_check(&app, d.client));
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(sink->matching("device=" + d.device_id()).empty());
}

}  // namespace
