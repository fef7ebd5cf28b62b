#pragma once
// One encrypted SQLite database file: its key check, its numbered schema migrations and the
// lock that serialises its use. Each store of an account (state, crypto, event cache, media,
// send queue) owns one of these and keeps its own small set of queries.
#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "matrix/store/cipher.hpp"
#include "matrix/store/sqlite.hpp"

namespace matrix::store {

// Migration N brings the schema from version N-1 to N. Versions start at 1 and never change once
// released; new schema changes are new entries.
struct Migration {
  int version;
  const char* sql;
};

// "<table>:<key>:<key>…": binds a row's ciphertext to its table and to the keyed hashes that
// address it, so a sealed value cannot be moved to another row and still open.
std::string record_context(std::string_view table, std::initializer_list<const Bytes*> keys);

class Database {
 public:
  // Opens or creates `file`; `store_label` names the store within the account and goes into its
  // keys. Throws WrongPassphrase when the passphrase does not open an existing database, and
  // StoreError when the file is not a store, its key record is damaged or names an unknown
  // derivation, or it was written by a newer schema.
  Database(const std::filesystem::path& file, std::string_view passphrase, std::string_view store_label,
           std::span<const Migration> migrations);

  Connection& connection() { return *conn_; }
  const StoreCipher& cipher() const { return *cipher_; }
  int schema_version() const { return schema_version_; }

  // Holds the store's lock (recursive, so a store method may call another inside a transaction).
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

  // Runs `body` in one SQLite transaction under the lock; a throw rolls everything back.
  void transaction(const std::function<void()>& body);

  // Frees the page cache's pages that nothing uses now; a later read loads them from the file
  // again. Skipped (false) while another thread holds the store: it is busy, not idle.
  bool release_memory();

  // Copies the pages the write-ahead log holds into the database file once the log has grown
  // past SQLite's usual checkpoint size; the log then starts over. Commits only check-point
  // on their own once the log is much larger (see the constructor), so a run of writes such as
  // a first sync is copied over once, when it has ended, instead of every few responses. Skipped
  // (false) while another thread holds the store, and when there is little to copy.
  bool checkpoint_if_due();

 private:
  static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);


  std::unique_ptr<Connection> conn_;
  std::unique_ptr<StoreCipher> cipher_;
  int schema_version_ = 0;
  mutable std::recursive_mutex mutex_;
  int tx_depth_ = 0;
  std::int64_t page_size_ = 4096;
  std::atomic<std::int64_t> wal_frames_{0};  // pages in the write-ahead log after the last commit
};

}  // namespace matrix::store
