/*
 * Checks how the session record is written, read back, renewed and deleted, using an in-memory
 * credential store in place of the desktop's. The fixture gives each of its tests a fresh
 * directory and a fresh MemoryStore, installed through the process-wide set_credential_store.
 * Tests then steer the code by refusing or altering what that store saves, or by planting entries
 * and files directly. The renewal tests also run work on other threads, so they either poll with a
 * time limit or hold a thread at a known point.
 */
#include "src/core/stored_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "matrix/client.hpp"
#include "runtime/executor.hpp"
#include "src/core/account_store.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velto {
namespace {

// A credential store that keeps entries in memory, and can be told to refuse or to answer with
// another text than it was given.
class MemoryStore : public CredentialStore {
 public:
  bool set(const std::string& s, const std::string& u, const std::string& secret) override {
    std::lock_guard lock(mutex);
    if (refuse) return false;
    // A garbled save still reports success. The added space leaves the JSON parsable, since the
    // reader accepts trailing blanks, so only comparing the stored text with the text sent reveals
    // the change.
    entries[s + "/" + u] = garble ? secret + " " : secret;
    // Keeps the text as it was handed in, and keeps it after the entry is overwritten or removed.
    // ever_saved_token relies on this to find a token that was stored only briefly. A refused save
    // never gets here.
    written.push_back(secret);
    return true;
  }
  std::optional<std::string> get(const std::string& s, const std::string& u) override {
    std::optional<std::string> found;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(s + "/" + u);
      if (it != entries.end()) found = it->second;
      // Taking the hook out while clearing it makes it run for one read only. It is called after
      // the lock is released: a hook that blocks must not hold the mutex, or another thread's set
      // or remove would wait on this class instead of on the code being tested.
      hook = std::exchange(after_get, nullptr);
    }
    if (hook) hook();  // runs once, after the entry was read and before it is handed back
    return found;
  }
  bool remove(const std::string& s, const std::string& u) override {
    std::lock_guard lock(mutex);
    return entries.erase(s + "/" + u) != 0;
  }
  // Whether some saved text ever held this access token.
  bool ever_saved_token(const std::string& token) {
    std::lock_guard lock(mutex);
    for (const auto& text : written)
      if (auto r = parse_stored_session(text); r && r->access_token == token) return true;
    return false;
  }

  std::mutex mutex;
  // Only set looks at this flag. get and remove keep working, so a test can plant an entry by hand
  // while saves are being refused.
  bool refuse = false;
  bool garble = false;
  std::map<std::string, std::string> entries;
  std::vector<std::string> written;  // every text stored, in order
  std::function<void()> after_get;
};

// store_dir must be a valid store name for the record to load again, hence random_token. Each call
// gives a different store_dir and passphrase, so a test that compares records has to keep the one
// it saved.
StoredSession sample() {
  return StoredSession{"http://127.0.0.1:8008/", "@alice:localhost", "ABCDEF", "syt_secret", std::nullopt,
                       std::nullopt, random_token(), random_token()};
}

class StoredSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("velto-stored-" + random_token());
    std::filesystem::create_directories(dir);
    path = dir / "session.json";
    store = std::make_shared<MemoryStore>();
    // The store is global and TearDown does not reset it; the next SetUp replaces it, so entries
    // do not carry over between tests of this fixture.
    set_credential_store(store);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir, path;
  std::shared_ptr<MemoryStore> store;
};

TEST(StoredSessionJson, WritesAllKeysInFieldOrderCompactly) {
  auto r = sample();
  r.refresh_token = "r";
  EXPECT_EQ(stored_session_to_json(r),
            "{\"homeserver\":\"http://127.0.0.1:8008/\",\"user_id\":\"@alice:localhost\",\"device_id\":\"ABCDEF\","
            "\"access_token\":\"syt_secret\",\"refresh_token\":\"r\",\"oauth_client_id\":null,\"store_dir\":\"" +
                r.store_dir + "\",\"passphrase\":\"" + r.passphrase + "\"}");
  // Comparing whole records also shows that the null written for oauth_client_id comes back as an
  // absent value.
  EXPECT_EQ(parse_stored_session(stored_session_to_json(r)), r);
}

TEST(StoredSessionJson, ReadingRules) {
  const std::string store = std::string(43, 'a');
  const std::string base = "\"homeserver\":\"h\",\"user_id\":\"@a:b\",\"device_id\":\"D\",\"access_token\":\"t\"";
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {"{" + base + ",\"store_dir\":\"" + store + "\",\"passphrase\":\"p\"}", true},  // optional keys absent
      {" { " + base + ",\"store_dir\":\"" + store + "\",\"passphrase\":\"p\",\"extra\":[1] } \n", true},
      {"{" + base + ",\"refresh_token\":null,\"oauth_client_id\":\"c\",\"store_dir\":\"" + store +
           "\",\"passphrase\":\"p\"}",
       true},
      {"{" + base + ",\"passphrase\":\"p\"}", false},                                               // no store_dir
      {"{" + base + ",\"store_dir\":\"" + store + "\",\"passphrase\":\"p\",\"user_id\":\"@c:d\"}", false},  // repeated
      {"{" + base + ",\"store_dir\":\"" + store + "\",\"passphrase\":\"p\"} x", false},              // trailing text
      {"{" + base + ",\"store_dir\":\"" + store + "\",\"passphrase\":5}", false},                    // wrong type
      {"{" + base + ",\"refresh_token\":7,\"store_dir\":\"" + store + "\",\"passphrase\":\"p\"}", false},
      {"{" + base + ",\"store_dir\":\"../../etc\",\"passphrase\":\"p\"}", false},  // not a store name
      {"{" + base + ",\"store_dir\":\"" + std::string(42, 'a') + "/\",\"passphrase\":\"p\"}", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored_session(c.text).has_value(), c.loads) << c.text;
}

TEST(StoredSessionJson, RandomTokensAreStoreNames) {
  auto a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_TRUE(is_store_name(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(is_store_name(a.substr(1)));
  // Dropping one character and adding "=" brings the length back to 43, so this name can fail only
  // on its alphabet, while the line before fails only on its length of 42.
  EXPECT_FALSE(is_store_name(a.substr(1) + "="));
}

TEST_F(StoredSessionTest, CredentialStoreHoldsTheRecordAndAnOldFileGoes) {
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the save starts.
  std::ofstream(path) << "old";
  save_stored_session(path, sample());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store->entries.size(), 1u);
  auto loaded = load_stored_session(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->user_id, "@alice:localhost");
}

TEST_F(StoredSessionTest, FallsBackToAnOwnerOnlyFile) {
  // The first pass has the store refuse the save, the second has it accept but alter the text. The
  // file from the first pass is still there in the second, which must replace it with a new
  // record.
  for (bool garble : {false, true}) {
    store->refuse = !garble;
    store->garble = garble;
    auto record = sample();
    save_stored_session(path, record);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A refused or garbled entry is not left to shadow the file.
    EXPECT_TRUE(store->entries.empty());
    EXPECT_EQ(load_stored_session(path), record);
  }
}

TEST_F(StoredSessionTest, OnlyARegularFileOfThisUserIsRead) {
  store->refuse = true;
  save_stored_session(path, sample());
  const auto target = dir / "elsewhere.json";
  std::filesystem::rename(path, target);  // a good record, owner-only, under another name
  // Proves the moved record is loadable, so the refusals below come from what stands at the path
  // and not from the content.
  ASSERT_TRUE(load_stored_session(target));

  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a symbolic link to a good record", [&] { std::filesystem::create_symlink(target, path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a directory", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    c.make();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang the test.
    EXPECT_FALSE(load_stored_session(path)) << c.what;  // and a FIFO does not block the read
    // Sign-out's delete removes what stands at the path and never follows it into the target.
    delete_stored_session(path);
    std::error_code ec;
    // Clears whatever the delete may have left, so the next case can create its own object at the
    // same path. For a symbolic link this removes the link and not its target.
    std::filesystem::remove_all(path, ec);
    EXPECT_TRUE(load_stored_session(target)) << c.what;
  }
}

TEST_F(StoredSessionTest, FileOthersCanReadIsRefused) {
  store->refuse = true;
  save_stored_session(path, sample());
  // Loading once before the change shows that the added group bit, 0600 becoming 0640, is the sole
  // reason for the refusal below.
  ASSERT_TRUE(load_stored_session(path));
  std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_FALSE(load_stored_session(path));
  EXPECT_TRUE(std::filesystem::exists(path));  // refused, not deleted
}

TEST_F(StoredSessionTest, UnparsableEntryWinsOverAValidFile) {
  store->refuse = true;
  save_stored_session(path, sample());
  // Written straight into the map because set is refusing. The key is the service and user names
  // joined by a slash, as MemoryStore builds it. The broken entry must give no session rather than
  // let the older file take over.
  store->entries["org.velto.Velto/session"] = "{broken";
  EXPECT_FALSE(load_stored_session(path));
}

TEST_F(StoredSessionTest, DeleteRemovesBothPlacesAndNeverFails) {
  // Nothing is stored yet, so this covers deleting when both places are empty.
  delete_stored_session(path);
  save_stored_session(path, sample());
  // The first save went to the credential store; with set refused, the next one goes to the file.
  // The single delete after it must leave nothing in either place.
  store->refuse = true;
  save_stored_session(path, sample());
  delete_stored_session(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(store->entries.empty());
  EXPECT_FALSE(load_stored_session(path));
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

TEST_F(StoredSessionTest, RenewedTokensAreSavedEvenAfterFallingBehind) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  auto session_for = [](const std::string& token) {
    return matrix::auth::Session{matrix::UserId::parse("@alice:localhost"), matrix::DeviceId::parse("ABCDEF"), token,
                                 "refresh-" + token};
  };
  client->restore_session(session_for("first"));
  auto record = sample();
  record.access_token = "first";
  save_stored_session(path, record);

  matrix::auth::SessionChanges changes(matrix::auth::session_changes_capacity);
  // subscribe() runs here, before the task is spawned, so changes sent from now on reach the
  // subscription even if the task has not started yet.
  auto task = runtime::spawn(save_refreshed_tokens(path, changes.subscribe(), client));
  auto stored_token = [&] {
    // Polls for up to 200 times 10 ms, about two seconds, since the task writes on another thread.
    // On a timeout it returns "first", which makes the caller's comparison fail with a readable
    // value.
    for (int i = 0; i < 200; ++i) {
      if (auto r = load_stored_session(path); r && r->access_token != "first") return r->access_token;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string("first");
  };

  // A rejection is not a renewal: the client's token at that moment is never written. The renewal
  // after it shows the task has handled the rejection.
  client->restore_session(session_for("rejected"));
  changes.send(matrix::auth::SessionChange::unknown_token);
  // Gives the task time to act while the client still holds "rejected". Without the pause, a wrong
  // write could pick up "second" instead and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->restore_session(session_for("second"));
  changes.send(matrix::auth::SessionChange::tokens_refreshed);
  EXPECT_EQ(stored_token(), "second");
  EXPECT_FALSE(store->ever_saved_token("rejected"));
  auto saved = load_stored_session(path);
  EXPECT_EQ(saved->refresh_token, "refresh-second");
  EXPECT_EQ(saved->store_dir, record.store_dir);  // the other fields stay

  // More renewals than the subscription holds: the task carries on and stores the latest tokens.
  client->restore_session(session_for("third"));
  for (int i = 0; i < 40; ++i) changes.send(matrix::auth::SessionChange::tokens_refreshed);
  for (int i = 0; i < 200 && load_stored_session(path)->access_token != "third"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(load_stored_session(path)->access_token, "third");
  client->restore_session(session_for("fourth"));
  changes.send(matrix::auth::SessionChange::tokens_refreshed);
  for (int i = 0; i < 200 && load_stored_session(path)->access_token != "fourth"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(load_stored_session(path)->access_token, "fourth");

  // After sign-out deleted the record, a renewal writes nothing back.
  delete_stored_session(path);
  changes.send(matrix::auth::SessionChange::tokens_refreshed);
  // That nothing is written cannot be polled for, so the test waits a fixed time before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(load_stored_session(path));
  // Closing the channel is what ends the task's loop; the wait below gives it about two seconds to
  // finish.
  changes.close();
  for (int i = 0; i < 200 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

matrix::auth::Session renewed(const std::string& device, const std::string& token) {
  return {matrix::UserId::parse("@alice:localhost"), matrix::DeviceId::parse(device), token, std::nullopt};
}

TEST_F(StoredSessionTest, RenewedTokensGoOnlyIntoThisDevicesRecord) {
  auto record = sample();  // @alice:localhost on ABCDEF
  save_stored_session(path, record);

  EXPECT_FALSE(save_renewed_tokens(path, renewed("OTHERDEV", "foreign")));
  EXPECT_EQ(load_stored_session(path), record);
  // Same device id but another user, so this refusal rests on the user check alone, as the
  // previous one rests on the device check.
  auto bob = renewed("ABCDEF", "foreign");
  bob.user_id = matrix::UserId::parse("@bob:localhost");
  EXPECT_FALSE(save_renewed_tokens(path, bob));
  EXPECT_EQ(load_stored_session(path), record);

  EXPECT_TRUE(save_renewed_tokens(path, renewed("ABCDEF", "fresh")));
  auto saved = load_stored_session(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, "fresh");
  EXPECT_EQ(saved->refresh_token, std::nullopt);
  EXPECT_EQ(saved->passphrase, record.passphrase);

  delete_stored_session(path);
  EXPECT_FALSE(save_renewed_tokens(path, renewed("ABCDEF", "late")));
  EXPECT_FALSE(load_stored_session(path));
}

TEST_F(StoredSessionTest, ASignOutDuringARenewalIsNotUndone) {
  save_stored_session(path, sample());
  // The renewal has read the record and is held up before writing it back; sign-out deletes the
  // record meanwhile.
  std::promise<void> reading, go_on;
  // Runs on the renewal's thread, between its read and its write. It must run once only, because a
  // second set_value on the same promise would throw.
  store->after_get = [&] {
    reading.set_value();
    go_on.get_future().wait();
  };
  auto renewal = std::async(std::launch::async, [&] { return save_renewed_tokens(path, renewed("ABCDEF", "new")); });
  // Starting the sign-out only after the renewal is inside its read fixes the order of the two
  // threads.
  reading.get_future().wait();
  auto sign_out = std::async(std::launch::async, [&] { delete_stored_session(path); });
  // A timeout is the expected result: the delete must still be waiting after 200 ms. If it could
  // run now, the held-up renewal would write the record back afterwards and undo the sign-out.
  EXPECT_EQ(sign_out.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the delete did not wait for the renewal";
  go_on.set_value();
  renewal.get();
  sign_out.get();
  EXPECT_FALSE(load_stored_session(path));
}

TEST_F(StoredSessionTest, DeletingARevokedSessionLeavesAnotherAccountsRecord) {
  auto record = sample();
  save_stored_session(path, record);
  // The first two calls each differ from the record in one field, device and then user, and must
  // leave it untouched. Only the full match deletes it and hands it back.
  EXPECT_FALSE(delete_stored_session_of(path, "@alice:localhost", "OTHERDEV"));
  EXPECT_FALSE(delete_stored_session_of(path, "@bob:localhost", "ABCDEF"));
  EXPECT_EQ(load_stored_session(path), record);
  EXPECT_EQ(delete_stored_session_of(path, "@alice:localhost", "ABCDEF"), record);
  EXPECT_FALSE(load_stored_session(path));
}

}  // namespace
}  // namespace velto
