#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "matrix/core/testing/temp_dir.hpp"
#include "matrix/store/account_stores.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace matrix::store;
using matrix::Bytes;
using matrix::ByteView;

namespace {

using matrix::testing::TempDir;

constexpr const char* pass = "Qm9vLWJvby1ib28tYm9vLWJvby1ib28tYm9vLWJvby1";

// Runs raw SQL against a store file, as someone with the file but not the passphrase could.
void raw_sql(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// A state store as the earlier release wrote it, keys made with 100,000 PBKDF2 rounds under
// `pass`: one room "Made before" with the topic "kept", and the value sync.pos = "pos-legacy".
constexpr const char* pbkdf2_state_store = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);
INSERT INTO meta VALUES('kdf_salt',X'a734c74ce97bf923dc6974cfc4396e68');
INSERT INTO meta VALUES('kdf_iterations',X'313030303030');
INSERT INTO meta VALUES('key_check',X'016721234d94dfb6821b1053b5eeb4443fdf293f2183138cf165aa64605a579cacc7e7e761f3bdc7c5b7b01b20613f93385abc6a53');
INSERT INTO meta VALUES('schema_version',X'31');
CREATE TABLE rooms (room_key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;
INSERT INTO rooms VALUES(X'a706cbba97fbe42eb0a63471a7007296',X'01435521c70c3ee4a4a336abd78615225ec3400fc3d1e4d7df025131da4ae19ab3516042220784ce5287ce793919bbcea52cefb618fa9d76929e6e8d668f53222851a83e9d7ef9571592208cfc542a9d8cd7702de7b47fb12a083d197e09db474a3574b8044819a2e7bb38e149f9600c12ff8729b40aa727776f61bc9f19632eb1f9fecbfa9299c4a34e041408d05fa6a52d64517f8fdd4affb4935befb911f7cd39e736a618dbb49305db77af90e4b92a41');
CREATE TABLE state_events (
  room_key BLOB NOT NULL, type_key BLOB NOT NULL, state_key_key BLOB NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (room_key, type_key, state_key_key)) WITHOUT ROWID;
INSERT INTO state_events VALUES(X'a706cbba97fbe42eb0a63471a7007296',X'6f2a2808221cbebb3d3386c86f1763e2',X'fb723b85433565b769595a1fde414454',X'0139e4abd3f883a20ca23851b4e3d7f01deacf2ea7ed70fa0145cfb9d207415c5e34180adc31a6539e0403b3c391378fe4fc7da5d79937fcb0e4231e5ccd4e74b57e3ea7aea9fc5c68de3e22ce30976813279e1537d582b5c7cb36dc67236cd234183f49861e9fc68b17ff0ed1b7115ed0a89757d79591e337d71cd15f35f8b0ef29d2aec093ed1a11dc1698');
CREATE TABLE stripped_state (
  room_key BLOB NOT NULL, idx INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (room_key, idx)) WITHOUT ROWID;
CREATE TABLE account_data (
  room_key BLOB NOT NULL, type_key BLOB NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (room_key, type_key)) WITHOUT ROWID;
CREATE TABLE receipts (
  room_key BLOB NOT NULL, receipt_key BLOB NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (room_key, receipt_key)) WITHOUT ROWID;
CREATE TABLE kv (name_key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;
INSERT INTO kv VALUES(X'7ba06dc4e2556ad0bde5448b4cfc19b2',X'01062c72d15bc31790b1cbd3f566ce03eae202df9274115c3384329755c1b52439baf791adcdfb');
)sql";

std::optional<std::string> raw_meta(const fs::path& file, const char* key) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = ?1", -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
  std::optional<std::string> value;
  if (sqlite3_step(stmt) == SQLITE_ROW)
    value.emplace(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

std::int64_t raw_page_size(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
  std::int64_t size = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return size;
}

std::string read_all_files(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

json member(const std::string& user, const std::string& membership) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"sender", user},
          {"event_id", "$m-" + user}, {"content", {{"membership", membership}, {"displayname", "Name " + user}}}};
}

RoomInfo room_named(const std::string& id, const std::string& name) {
  RoomInfo r;
  r.room_id = id;
  r.name = name;
  return r;
}

// Runs `call` on another thread while a transaction of the state store is held open (it writes
// "k" = "v"), and gives its result, or nothing if it was still waiting after 10 s.
template <class Call>
std::optional<int> while_the_state_store_is_busy(AccountStores& stores, Call call) {
  std::promise<void> inside, leave;
  std::thread writer([&] {
    stores.state->transaction([&] {
      stores.state->put_value("k", "v");
      inside.set_value();
      leave.get_future().wait();
    });
  });
  inside.get_future().wait();
  auto result = std::async(std::launch::async, call);
  const auto waited = result.wait_for(std::chrono::seconds(10));
  leave.set_value();
  writer.join();
  if (waited != std::future_status::ready) return std::nullopt;
  return static_cast<int>(result.get());
}

}  // namespace

TEST(StateStore, ReopensWithTheSamePassphraseAndFindsEverything) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  {
    StateStore s(file, pass);
    RoomInfo r;
    r.room_id = "!secretroom:example.org";
    r.membership = Membership::invited;
    r.name = "Plans";
    r.heroes = {{"@bob:example.org", "Bob", std::nullopt}};
    r.notification_count = 3;
    r.encrypted = true;
    s.put_room(r);
    s.put_state_event(r.room_id, member("@alice:example.org", "join"));
    s.put_state_event(r.room_id, member("@bob:example.org", "invite"));
    s.put_state_event(r.room_id, {{"type", "m.room.topic"}, {"state_key", ""}, {"content", {{"topic", "t"}}}});
    s.put_state_event(r.room_id, member("@bob:example.org", "join"));  // replaces the invite
    s.set_stripped_state(r.room_id, {{{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Plans"}}}}});
    s.put_account_data("", "m.direct", {{"@bob:example.org", {"!secretroom:example.org"}}});
    s.put_account_data(r.room_id, "m.tag", {{"tags", {{"m.favourite", json::object()}}}});
    s.put_receipt(r.room_id, {"m.read", "@bob:example.org", "$e1", std::nullopt, 123});
    s.put_value("sync.pos", "pos-17");
  }
  StateStore s(file, pass);
  EXPECT_EQ(s.schema_version(), 2);
  auto r = s.room("!secretroom:example.org");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->membership, Membership::invited);
  EXPECT_EQ(r->name, "Plans");
  ASSERT_EQ(r->heroes.size(), 1u);
  EXPECT_EQ(r->heroes[0].display_name, "Bob");
  EXPECT_EQ(r->notification_count, 3u);
  EXPECT_TRUE(r->encrypted);
  EXPECT_EQ(s.rooms().size(), 1u);

  auto members = s.state_events(r->room_id, "m.room.member");
  ASSERT_EQ(members.size(), 2u);
  auto bob = s.state_event(r->room_id, "m.room.member", "@bob:example.org");
  ASSERT_TRUE(bob);
  EXPECT_EQ((*bob)["content"]["membership"], "join");
  EXPECT_EQ(s.state_events(r->room_id).size(), 3u);
  EXPECT_FALSE(s.state_event(r->room_id, "m.room.member", "@carol:example.org"));

  EXPECT_EQ(s.stripped_state(r->room_id).size(), 1u);
  EXPECT_EQ((*s.account_data("", "m.direct"))["@bob:example.org"][0], "!secretroom:example.org");
  EXPECT_TRUE(s.account_data(r->room_id, "m.tag"));
  EXPECT_FALSE(s.account_data("", "m.tag"));  // room and global account data are apart
  auto receipts = s.receipts(r->room_id);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].event_id, "$e1");
  EXPECT_EQ(receipts[0].ts, 123u);
  EXPECT_EQ(s.value("sync.pos"), "pos-17");

  s.remove_room(r->room_id);
  EXPECT_FALSE(s.room(r->room_id));
  EXPECT_TRUE(s.state_events(r->room_id).empty());
  EXPECT_TRUE(s.receipts(r->room_id).empty());
}

TEST(AccountStores, KeepNoIdentifierOrContentInTheClear) {
  TempDir dir;
  {
    auto stores = AccountStores::open(dir.path(), pass);
    stores.state->put_room(room_named("!needle-room:example.org", "needle-name"));
    stores.state->put_state_event("!needle-room:example.org", member("@needle-user:example.org", "join"));
    stores.event_cache->append_live("!needle-room:example.org",
                                    {{{"event_id", "$needle-event"}, {"type", "m.room.message"},
                                      {"content", {{"body", "needle-body"}}}}},
                                    false, std::nullopt);
    stores.crypto->put("inbound_group_sessions", "!needle-room:example.org", "needle-session", "needle-key");
    std::string picture = "needle-picture";
    stores.media->put("mxc://example.org/needle-media", ByteView(reinterpret_cast<const unsigned char*>(picture.data()), picture.size()));
    stores.send_queue->push("!needle-room:example.org", "needle-txn", {{"body", "needle-draft"}});
  }
  std::string bytes = read_all_files(dir.path());
  ASSERT_FALSE(bytes.empty());
  for (const char* needle : {"needle-room", "needle-name", "needle-user", "needle-event", "needle-body",
                             "needle-session", "needle-key", "needle-picture", "needle-media", "needle-txn",
                             "needle-draft"})
    EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
}

TEST(AccountStores, RefuseAWrongPassphraseWithoutTouchingTheStore) {
  TempDir dir;
  {
    auto stores = AccountStores::open(dir.path(), pass);
    stores.state->put_value("sync.pos", "p1");
  }
  fs::remove(dir.path() / CryptoStore::file_name);
  try {
    AccountStores::open(dir.path(), "another-passphrase");
    FAIL() << "a wrong passphrase was accepted";
  } catch (const WrongPassphrase& e) {
    EXPECT_STREQ(e.what(), "the store passphrase is wrong");
  }
  // Refused before the other files were made; the right passphrase still opens the old state.
  EXPECT_FALSE(fs::exists(dir.path() / CryptoStore::file_name));
  auto stores = AccountStores::open(dir.path(), pass);
  EXPECT_EQ(stores.state->value("sync.pos"), "p1");
  EXPECT_THROW(CryptoStore(dir.path() / CryptoStore::file_name, "x"), WrongPassphrase);
  EXPECT_THROW(EventCacheStore(dir.path() / EventCacheStore::file_name, "x"), WrongPassphrase);
}

TEST(StateStore, DetectsAlteredAndMovedValues) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  {
    StateStore s(file, pass);
    s.put_room(room_named("!a:example.org", "A"));
    s.put_room(room_named("!b:example.org", "B"));
    s.put_value("sync.pos", "p1");
  }
  // A flipped bit inside one room's ciphertext.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT room_key, data FROM rooms LIMIT 1", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    auto k = static_cast<const unsigned char*>(sqlite3_column_blob(q, 0));
    Bytes key(k, k + sqlite3_column_bytes(q, 0));
    auto d = static_cast<const unsigned char*>(sqlite3_column_blob(q, 1));
    Bytes data(d, d + sqlite3_column_bytes(q, 1));
    sqlite3_finalize(q);
    data[20] ^= 1;
    sqlite3_prepare_v2(db, "UPDATE rooms SET data = ?1 WHERE room_key = ?2", -1, &q, nullptr);
    sqlite3_bind_blob(q, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  {
    StateStore s(file, pass);
    EXPECT_THROW(s.rooms(), StoreError);
    EXPECT_EQ(s.value("sync.pos"), "p1");  // the rest of the store still reads
  }
}

TEST(StateStore, ReadsEveryRoomOfALargeAccountAndRefusesADamagedRecord) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  std::set<std::string> expected;
  {
    StateStore s(file, pass);
    s.transaction([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "!room" + std::to_string(i) + ":example.org";
        s.put_room(room_named(id, "Room " + std::to_string(i)));
        expected.insert(id + "=Room " + std::to_string(i));
      }
    });
  }
  {
    StateStore s(file, pass);
    std::set<std::string> read;
    for (const RoomInfo& r : s.rooms()) read.insert(r.room_id + "=" + r.name.value_or(""));
    EXPECT_EQ(read, expected);
  }
  // One record near the end is damaged: the whole read fails rather than dropping that room.
  raw_sql(file, "UPDATE rooms SET data = zeroblob(64) WHERE room_key = "
                "(SELECT room_key FROM rooms ORDER BY room_key LIMIT 1 OFFSET 450)");
  StateStore s(file, pass);
  EXPECT_THROW(s.rooms(), StoreError);
}

// Freeing the stores' cached pages gives their memory back and changes nothing they read or
// write after; a store busy on another thread is skipped rather than waited for.
TEST(AccountStores, ReleaseTheirCachedPagesAndReadTheSameAfterwards) {
  TempDir dir;
  AccountStores stores = AccountStores::open(dir.path(), pass);
  std::set<std::string> expected;
  stores.state->transaction([&] {
    for (int i = 0; i < 1500; ++i) {
      RoomInfo r = room_named("!room" + std::to_string(i) + ":example.org", "Room " + std::to_string(i));
      r.topic = std::string(400, 't');
      stores.state->put_room(r);
      expected.insert(r.room_id + "=" + *r.name);
    }
  });
  auto read_back = [&] {
    std::set<std::string> read;
    for (const RoomInfo& r : stores.state->rooms()) read.insert(r.room_id + "=" + r.name.value_or(""));
    return read;
  };
  ASSERT_EQ(read_back(), expected);

  const std::int64_t cached = sqlite3_memory_used();
  EXPECT_EQ(stores.release_memory(), 5);
  EXPECT_LT(sqlite3_memory_used(), cached - 256 * 1024);
  EXPECT_EQ(read_back(), expected);
  stores.state->put_room(room_named("!late:example.org", "Late"));
  EXPECT_EQ(stores.state->room("!late:example.org")->name, "Late");

  const auto released = while_the_state_store_is_busy(stores, [&] { return stores.release_memory(); });
  ASSERT_TRUE(released) << "the release waited for the busy store";
  EXPECT_EQ(*released, 4);
  EXPECT_EQ(stores.state->value("k"), "v");
}

TEST(AccountStores, CopyTheirWriteAheadLogIntoTheirFilesWhenIdleNotOnEveryCommit) {
  TempDir dir;
  AccountStores stores = AccountStores::open(dir.path(), pass);
  const fs::path file = dir.path() / StateStore::file_name;
  const std::string value(64 * 1024, 'v');
  auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i) stores.state->put_value("value " + std::to_string(i), value);
  };
  // 6 MiB in a hundred commits: SQLite's own checkpoints would have copied most of it into the
  // file by now; it all stays in the log until the stores are idle.
  write(0, 96);
  const auto before = fs::file_size(file);
  EXPECT_LT(before, 1u << 20);
  EXPECT_EQ(stores.checkpoint_if_due(), 1) << "only the state store has a long log";
  EXPECT_GT(fs::file_size(file), before + (6u << 20));
  EXPECT_EQ(stores.checkpoint_if_due(), 0) << "nothing more to copy";
  EXPECT_EQ(stores.state->value("value 95"), value);
  // The log starts over with the next commit, cut back to the usual size.
  const auto wal = fs::path(file.string() + "-wal");
  stores.state->put_value("after", "x");
  EXPECT_LE(fs::file_size(wal), 4u << 20);

  // A store in use is passed over, never waited for.
  write(96, 192);
  const auto copied = while_the_state_store_is_busy(stores, [&] { return stores.checkpoint_if_due(); });
  ASSERT_TRUE(copied) << "the checkpoint waited for the busy store";
  EXPECT_EQ(*copied, 0);

  // Without idle moments the log is still copied over once it is large, by a commit.
  const auto idle_size = fs::file_size(file);
  write(192, 192 + 640);
  EXPECT_GT(fs::file_size(file), idle_size + (24u << 20));
  EXPECT_LT(fs::file_size(wal), 40u << 20) << "the log keeps growing";
  EXPECT_EQ(stores.state->value("value 700"), value);
}

TEST(StateStore, DetectsAValueCopiedToAnotherRow) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  {
    StateStore s(file, pass);
    s.put_value("sync.pos", "p1");
    s.put_value("sync.to_device_since", "t1");
  }
  // Both values are well-formed ciphertexts under the right key, but one now sits in the other's row.
  raw_sql(file, "UPDATE kv SET data = (SELECT data FROM kv ORDER BY name_key LIMIT 1) "
                "WHERE name_key = (SELECT name_key FROM kv ORDER BY name_key DESC LIMIT 1)");
  StateStore s(file, pass);
  int failures = 0;
  for (const char* name : {"sync.pos", "sync.to_device_since"}) {
    try {
      s.value(name);
    } catch (const StoreError& e) {
      ++failures;
      EXPECT_NE(std::string(e.what()).find("integrity"), std::string::npos);
    }
  }
  EXPECT_EQ(failures, 1);
}

// The stores after the state store open side by side: a failure of any one of them reaches the
// caller as that store's error, and every one of them opens again once the file is put right.
TEST(AccountStores, PassOnTheFailureOfAnyStoreOpenedBesideTheOthers) {
  TempDir dir;
  { AccountStores::open(dir.path(), pass).send_queue->push("!a:x", "t1", {{"body", "kept"}}); }
  for (const char* name : {CryptoStore::file_name, EventCacheStore::file_name, MediaStore::file_name}) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path() / name;
    fs::rename(file, dir.path() / "aside");
    std::ofstream(file) << std::string(4096, 'x');
    EXPECT_THROW(AccountStores::open(dir.path(), pass), StoreError);
    fs::rename(dir.path() / "aside", file);
  }
  auto stores = AccountStores::open(dir.path(), pass);
  EXPECT_EQ(stores.send_queue->pending().size(), 1u);
}

TEST(Database, MigratesAnEmptyFileAndRefusesNewerOrForeignFiles) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  std::ofstream(file).close();  // zero bytes: SQLite treats it as an empty database
  ASSERT_EQ(fs::file_size(file), 0u);
  {
    StateStore s(file, pass);
    EXPECT_EQ(s.schema_version(), 2);
    s.put_value("k", "v");
  }
  raw_sql(file, "UPDATE meta SET value = CAST('7' AS BLOB) WHERE key = 'schema_version'");
  try {
    StateStore s(file, pass);
    FAIL() << "a newer schema was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }

  const fs::path junk = dir.path() / "junk.sqlite3";
  std::ofstream(junk) << std::string(4096, 'x');
  EXPECT_THROW(StateStore(junk, pass), StoreError);
}

TEST(Database, ANewStoreIsMadeWholeOrNotAtAll) {
  TempDir dir;
  const fs::path file = dir.path() / "made.sqlite3";
  const Migration broken[] = {{1, "CREATE TABLE a (x BLOB)"}, {2, "CREATE TABLE b (y BLOB"}};
  EXPECT_THROW(Database(file, pass, "made", broken), StoreError);
  // Neither the key record nor the first table was left behind.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  const Migration fixed[] = {{1, "CREATE TABLE a (x BLOB)"}, {2, "CREATE TABLE b (y BLOB)"}};
  Database made(file, pass, "made", fixed);
  EXPECT_EQ(made.schema_version(), 2);
  made.connection().exec("INSERT INTO a VALUES (1); INSERT INTO b VALUES (2)");
  EXPECT_EQ(raw_meta(file, "kdf"), "hkdf-sha256");
}

TEST(Database, NewStoresRecordTheFastKeyDerivationAndReopenWithTheirData) {
  TempDir dir;
  {
    auto stores = AccountStores::open(dir.path(), pass);
    stores.state->put_room(room_named("!new:example.org", "Made now"));
    stores.crypto->put_value("account", "pickled");
  }
  for (const char* name : {StateStore::file_name, CryptoStore::file_name, EventCacheStore::file_name,
                           MediaStore::file_name, SendQueueStore::file_name}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(raw_meta(dir.path() / name, "kdf"), "hkdf-sha256");
    EXPECT_FALSE(raw_meta(dir.path() / name, "kdf_iterations"));
    EXPECT_EQ(raw_page_size(dir.path() / name), 16384);
  }
  EXPECT_THROW(StateStore(dir.path() / StateStore::file_name, "another-passphrase"), WrongPassphrase);
  auto stores = AccountStores::open(dir.path(), pass);
  ASSERT_TRUE(stores.state->room("!new:example.org"));
  EXPECT_EQ(stores.state->room("!new:example.org")->name, "Made now");
  EXPECT_EQ(stores.crypto->value("account"), "pickled");
}

TEST(Database, StoresMadeWithPbkdf2KeepOpeningWithTheirData) {
  TempDir dir;
  const fs::path file = dir.path() / StateStore::file_name;
  raw_sql(file, pbkdf2_state_store);
  EXPECT_THROW(StateStore(file, "another-passphrase"), WrongPassphrase);
  {
    StateStore s(file, pass);
    auto room = s.room("!legacy:example.org");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->name, "Made before");
    // Its state, moved to the current table layout, reads back and is replaced in place.
    EXPECT_EQ(s.schema_version(), 2);
    EXPECT_EQ((*s.state_event(room->room_id, "m.room.topic", ""))["content"]["topic"], "kept");
    s.put_state_event(room->room_id, {{"type", "m.room.topic"}, {"state_key", ""}, {"content", {{"topic", "changed"}}}});
    EXPECT_EQ(s.state_events(room->room_id, "m.room.topic").size(), 1u);
    EXPECT_EQ((*s.state_event(room->room_id, "m.room.topic", ""))["content"]["topic"], "changed");
    EXPECT_EQ(s.value("sync.pos"), "pos-legacy");
    s.put_value("sync.pos", "pos-next");
    // Its room record, of the earlier form, is written again in the current one.
    room->unread_messages = 4;
    s.put_room(*room);
  }
  // Its key record and page size are left as they were, and what was written since reads back.
  EXPECT_EQ(raw_meta(file, "kdf_iterations"), "100000");
  EXPECT_EQ(raw_page_size(file), 4096);
  EXPECT_FALSE(raw_meta(file, "kdf"));
  StateStore s(file, pass);
  EXPECT_EQ(s.value("sync.pos"), "pos-next");
  auto room = s.room("!legacy:example.org");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->name, "Made before");
  EXPECT_EQ(room->unread_messages, 4u);
}

TEST(Database, RefusesAnUnknownOrDamagedKeyRecord) {
  struct Case {
    const char* what;
    bool legacy;  // start from the PBKDF2 store rather than a new one
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"unknown derivation", false, "UPDATE meta SET value = CAST('scrypt' AS BLOB) WHERE key = 'kdf'",
       "key derivation this version of Velto does not know"},
      {"marker and a round count", false, "INSERT INTO meta VALUES ('kdf_iterations', CAST('1000' AS BLOB))",
       "is damaged"},
      {"marker lost", false, "DELETE FROM meta WHERE key = 'kdf'", "is damaged"},
      {"salt lost", false, "DELETE FROM meta WHERE key = 'kdf_salt'", "is damaged"},
      {"empty salt", false, "UPDATE meta SET value = X'' WHERE key = 'kdf_salt'", "is damaged"},
      {"round count lost", true, "DELETE FROM meta WHERE key = 'kdf_iterations'", "is damaged"},
      {"round count zero", true, "UPDATE meta SET value = CAST('0' AS BLOB) WHERE key = 'kdf_iterations'",
       "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / StateStore::file_name;
    if (c.legacy)
      raw_sql(file, pbkdf2_state_store);
    else
      StateStore(file, pass).put_value("k", "v");
    raw_sql(file, c.sql);
    try {
      StateStore s(file, pass);
      ADD_FAILURE() << "opened";
    } catch (const WrongPassphrase& e) {
      ADD_FAILURE() << "refused as a wrong passphrase: " << e.what();
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(CryptoStore, KeepsValuesAndGroupedRecordsAcrossReopen) {
  TempDir dir;
  const fs::path file = dir.path() / CryptoStore::file_name;
  {
    CryptoStore c(file, pass);
    c.put_value("account", "pickled-account");
    c.transaction([&] {
      c.put("devices", "@bob:x", "DEV1", "d1");
      c.put("devices", "@bob:x", "DEV2", "d2");
      c.put("devices", "@carol:x", "DEV3", "d3");
    });
    c.put("devices", "@bob:x", "DEV2", "d2-new");
    EXPECT_THROW(c.transaction([&] {
      c.put("devices", "@dave:x", "DEV4", "d4");
      throw std::runtime_error("abort");
    }), std::runtime_error);
  }
  CryptoStore c(file, pass);
  EXPECT_EQ(c.value("account"), "pickled-account");
  auto bob = c.list("devices", "@bob:x");
  std::sort(bob.begin(), bob.end());
  EXPECT_EQ(bob, (std::vector<std::string>{"d1", "d2-new"}));
  EXPECT_EQ(c.list("devices").size(), 3u);  // the rolled-back DEV4 is not there
  EXPECT_EQ(c.get("devices", "@carol:x", "DEV3"), "d3");
  c.remove("devices", "@bob:x", "DEV1");
  EXPECT_FALSE(c.get("devices", "@bob:x", "DEV1"));
  c.remove_group("devices", "@bob:x");
  EXPECT_TRUE(c.list("devices", "@bob:x").empty());
  EXPECT_EQ(c.list("devices").size(), 1u);
}

// Ciphers share one context per thread that keeps the key it was used with last: values sealed
// and opened in turn under two keys, and by a cipher made where a destroyed one was, each open
// under their own key only.
TEST(StoreCipher, CiphersTakingTurnsOnOneThreadEachKeepTheirOwnKey) {
  const Bytes salt(StoreCipher::salt_size, 7);
  auto make = [&](std::string_view label) { return std::make_unique<StoreCipher>(derive_store_keys_hkdf(pass, salt, label)); };
  auto a = make("a");
  auto b = make("b");
  for (int round = 0; round < 3; ++round) {
    const Bytes from_a = a->encrypt("ctx", "secret of a");
    const Bytes from_b = b->encrypt("ctx", "secret of b");
    const Bytes again_a = a->encrypt("ctx", "more of a");
    EXPECT_EQ(b->decrypt_text("ctx", from_b), "secret of b");
    EXPECT_EQ(a->decrypt_text("ctx", from_a), "secret of a");
    EXPECT_THROW(b->decrypt_text("ctx", from_a), StoreError);
    EXPECT_EQ(a->decrypt_text("ctx", again_a), "more of a");  // after a failed open under b
    EXPECT_THROW(a->decrypt_text("other ctx", again_a), StoreError);
    EXPECT_THROW(a->decrypt_text("ctx", from_b), StoreError);
    EXPECT_NE(from_a, a->encrypt("ctx", "secret of a"));  // a fresh nonce every time
    b = make("c");  // a new cipher, perhaps where the last one was
  }
}

TEST(EventCacheStore, AppendsInOrderSkipsDuplicatesAndRecordsGaps) {
  TempDir dir;
  const fs::path file = dir.path() / EventCacheStore::file_name;
  auto ev = [](const char* id) { return json{{"event_id", id}, {"type", "m.room.message"}}; };
  {
    EventCacheStore c(file, pass);
    // A batch may repeat an event, in a room with nothing cached yet or with events cached.
    EXPECT_EQ(c.append_live("!r:x", {ev("$1"), ev("$2"), ev("$1")}, false, "t0").size(), 2u);
    auto again = c.append_live("!r:x", {ev("$2"), ev("$3"), ev("$3")}, false, std::nullopt);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["event_id"], "$3");
    c.append_live("!r:x", {ev("$9")}, true, "gap-token");
    c.append_live("!other:x", {ev("$1")}, false, std::nullopt);  // same id, other room: kept apart
  }
  EventCacheStore c(file, pass);
  auto all = c.latest("!r:x", 100);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ((*all[0].event)["event_id"], "$1");
  EXPECT_EQ((*all[2].event)["event_id"], "$3");
  EXPECT_EQ(all[3].gap, "gap-token");
  EXPECT_EQ((*all[4].event)["event_id"], "$9");
  auto last2 = c.latest("!r:x", 2);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_TRUE(last2[0].gap);
  EXPECT_TRUE(c.event("!r:x", "$3"));
  // Paging down from the oldest of those two: the entries before it, oldest first.
  auto older = c.before("!r:x", last2[0].position, 2);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ((*older[0].event)["event_id"], "$2");
  EXPECT_EQ((*older[1].event)["event_id"], "$3");
  EXPECT_TRUE(c.before("!r:x", all[0].position, 10).empty());
  EXPECT_EQ(c.latest("!other:x", 10).size(), 1u);
  c.clear_room("!r:x");
  EXPECT_TRUE(c.latest("!r:x", 10).empty());
}

// A store whose timeline table has the earlier layout (rows kept in the table's own key order)
// is moved to the current one on opening, with every entry, gap and position kept.
TEST(EventCacheStore, AStoreWithTheEarlierTableLayoutKeepsEveryEntryWhenMovedOver) {
  TempDir dir;
  const fs::path file = dir.path() / EventCacheStore::file_name;
  auto ev = [](const char* id) { return json{{"event_id", id}, {"type", "m.room.message"}}; };
  auto entries = [](const std::vector<TimelineEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
      out.push_back(std::to_string(e.position) + (e.gap ? " gap:" + *e.gap : " " + (*e.event)["event_id"].get<std::string>()));
    return out;
  };
  std::vector<std::string> before, other_before;
  {
    EventCacheStore c(file, pass);
    c.append_live("!r:x", {ev("$1"), ev("$2")}, true, "t-start");
    c.append_live("!r:x", {ev("$3")}, false, std::nullopt);
    c.append_live("!other:x", {ev("$1")}, false, std::nullopt);
    before = entries(c.latest("!r:x", 10));
    other_before = entries(c.latest("!other:x", 10));
  }
  raw_sql(file, R"sql(
CREATE TABLE earlier (
  room_key BLOB NOT NULL, position INTEGER NOT NULL, event_key BLOB, data BLOB NOT NULL,
  PRIMARY KEY (room_key, position)) WITHOUT ROWID;
INSERT INTO earlier SELECT room_key, position, event_key, data FROM timeline;
DROP TABLE timeline;
ALTER TABLE earlier RENAME TO timeline;
CREATE UNIQUE INDEX timeline_event ON timeline(room_key, event_key) WHERE event_key IS NOT NULL;
UPDATE meta SET value = CAST('1' AS BLOB) WHERE key = 'schema_version';
)sql");

  EventCacheStore c(file, pass);
  EXPECT_EQ(c.schema_version(), 2);
  EXPECT_EQ(entries(c.latest("!r:x", 10)), before);
  EXPECT_EQ(entries(c.latest("!other:x", 10)), other_before);
  EXPECT_TRUE(c.event("!r:x", "$2"));
  // Cached events are still found by id, and new ones go after the last position.
  auto appended = c.append_live("!r:x", {ev("$3"), ev("$4")}, false, std::nullopt);
  ASSERT_EQ(appended.size(), 1u);
  auto now = c.latest("!r:x", 10);
  ASSERT_EQ(now.size(), before.size() + 1);
  EXPECT_EQ((*now.back().event)["event_id"], "$4");
  EXPECT_GT(now.back().position, now[now.size() - 2].position);
}

TEST(EventCacheStore, PagesFillTheirGapInOrderAcrossReopen) {
  TempDir dir;
  const fs::path file = dir.path() / EventCacheStore::file_name;
  auto ev = [](std::string id) { return json{{"event_id", id}, {"type", "m.room.message"}}; };
  auto ids = [](const std::vector<TimelineEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.gap ? "gap:" + *e.gap : (*e.event)["event_id"].get<std::string>());
    return out;
  };
  {
    EventCacheStore c(file, pass);
    // The first sync: a gap, then the newest events. A later limited sync leaves a second gap
    // in the middle, with older history below it.
    c.append_live("!r:x", {ev("$10"), ev("$11")}, true, "t-start");
    c.append_live("!r:x", {ev("$20"), ev("$21")}, true, "t-middle");
    auto entries = c.latest("!r:x", 10);
    ASSERT_EQ(ids(entries), (std::vector<std::string>{"gap:t-start", "$10", "$11", "gap:t-middle", "$20", "$21"}));

    // The middle gap: a page of two (newest first) with more beyond it; newer entries move up.
    auto fill = c.fill_gap("!r:x", entries[3].position, {ev("$19"), ev("$18")}, "t-more");
    ASSERT_TRUE(fill.written && fill.gap_position);
    // The next page reaches $11, which is cached: the gap closes there and the rest is dropped.
    auto closed = c.fill_gap("!r:x", *fill.gap_position, {ev("$17"), ev("$11"), ev("$10")}, "t-even-more");
    EXPECT_TRUE(closed.written);
    EXPECT_FALSE(closed.gap_position);
    auto below = c.before("!r:x", closed.below, 10);
    EXPECT_EQ(ids(below), (std::vector<std::string>{"gap:t-start", "$10", "$11"}));
    // The same gap asked for twice (two paginations racing) writes nothing the second time.
    EXPECT_FALSE(c.fill_gap("!r:x", *fill.gap_position, {ev("$16")}, "t-x").written);

    // The oldest gap: the page reaches the room's start (no token), so no gap stays.
    entries = c.latest("!r:x", 100);
    auto start = c.fill_gap("!r:x", entries[0].position, {ev("$2"), ev("$1")}, std::nullopt);
    EXPECT_TRUE(start.written);
    EXPECT_FALSE(start.gap_position);
  }
  // Reopened, the room's whole history reads back in order (each moved entry still decrypts).
  EventCacheStore c(file, pass);
  EXPECT_EQ(ids(c.latest("!r:x", 100)),
            (std::vector<std::string>{"$1", "$2", "$10", "$11", "$17", "$18", "$19", "$20", "$21"}));
  EXPECT_TRUE(c.event("!r:x", "$21"));
}

TEST(MediaStore, KeepsContentAcrossReopenAndDropsTheLeastRecentlyUsed) {
  TempDir dir;
  const fs::path file = dir.path() / MediaStore::file_name;
  auto bytes = [](char c, std::size_t n) { return Bytes(n, static_cast<unsigned char>(c)); };
  {
    MediaStore m(file, pass);
    m.put("mxc://x/a", bytes('a', 100));
    m.put("mxc://x/b", bytes('b', 100));
    m.put("mxc://x/c", bytes('c', 100));
  }
  MediaStore m(file, pass);
  EXPECT_EQ(m.total_bytes(), 300u);
  EXPECT_EQ(m.get("mxc://x/a"), bytes('a', 100));  // a is now the most recently used
  m.trim(200);
  EXPECT_FALSE(m.get("mxc://x/b"));
  EXPECT_TRUE(m.get("mxc://x/a"));
  EXPECT_TRUE(m.get("mxc://x/c"));
  m.put("mxc://x/empty", Bytes{});
  EXPECT_EQ(m.get("mxc://x/empty"), Bytes{});
  EXPECT_FALSE(m.get("mxc://x/missing"));
}

TEST(SendQueueStore, KeepsQueuedMessagesInOrderAcrossReopen) {
  TempDir dir;
  const fs::path file = dir.path() / SendQueueStore::file_name;
  {
    SendQueueStore q(file, pass);
    q.push("!a:x", "t1", {{"body", "one"}});
    q.push("!b:x", "t2", {{"body", "two"}});
    q.push("!a:x", "t3", {{"body", "three"}});
    EXPECT_THROW(q.push("!a:x", "t1", {{"body", "again"}}), StoreError);
    EXPECT_TRUE(q.update("t1", {{"body", "one, edited"}}));
    EXPECT_FALSE(q.update("t9", {{"body", "nothing"}}));
  }
  SendQueueStore q(file, pass);
  auto a = q.pending("!a:x");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].transaction_id, "t1");
  EXPECT_EQ(a[0].record["body"], "one, edited");
  EXPECT_EQ(a[1].transaction_id, "t3");
  q.remove("t1");
  auto all = q.pending();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].room_id, "!b:x");
  EXPECT_EQ(all[1].transaction_id, "t3");
}
