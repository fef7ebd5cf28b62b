#include "matrix/store/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace matrix::store {
namespace {

constexpr std::string_view check_context = "meta:check";

// About SQLite's own checkpoint size (1,000 pages of 4 KiB): a store idle with a log this large
// copies it over.
constexpr std::int64_t checkpoint_due_bytes = 4 << 20;
// A log this large is copied over by the commit that reached it, idle or not, so it stays
// bounded when nothing asks for checkpoints.
constexpr std::int64_t checkpoint_forced_bytes = 32 << 20;

// Pages of 16 KiB for a new file: a first sync writes a fraction of the pages, and so of the
// log frames and system calls, that 4 KiB pages take. A file keeps the size it was made with.
constexpr const char* new_file_page_size = "PRAGMA page_size = 16384";

constexpr std::string_view check_plaintext = "velto store key check v1";

std::optional<Bytes> meta_get(Connection& c, std::string_view key) {
  Statement s = c.prepare("SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  return s.column_blob(0);
}

void meta_put(Connection& c, std::string_view key, ByteView value) {
  Statement s = c.prepare("INSERT INTO meta(key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.bind(1, key).bind(2, value);
  s.run();
}

void meta_put_int(Connection& c, std::string_view key, std::int64_t v) {
  std::string text = std::to_string(v);
  meta_put(c, key, ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::optional<std::int64_t> meta_get_int(Connection& c, std::string_view key) {
  auto b = meta_get(c, key);
  if (!b) return std::nullopt;
  std::int64_t v = 0;
  auto first = reinterpret_cast<const char*>(b->data());
  auto [ptr, ec] = std::from_chars(first, first + b->size(), v);
  if (ec != std::errc() || ptr != first + b->size()) throw StoreError(fmt::format("the store's {} is damaged", key));
  return v;
}

ByteView as_view(std::string_view text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

// How an existing database's keys are made, as its meta table records it.
struct KeyRecord {
  KeyDerivation derivation;
  Bytes salt;
  std::uint32_t iterations = 0;  // PBKDF2 only
  Bytes check;
};

// Nothing when the database is new. A record written before the derivation was recorded has
// an iteration count and no marker: PBKDF2.
std::optional<KeyRecord> read_key_record(Connection& c, const std::string& file_name) {
  auto salt = meta_get(c, "kdf_salt");
  auto marker = meta_get(c, "kdf");
  auto iterations = meta_get_int(c, "kdf_iterations");
  auto check = meta_get(c, "key_check");
  if (!salt && !marker && !iterations && !check) return std::nullopt;
  const auto damaged = [&] { return StoreError(fmt::format("the key record of {} is damaged", file_name)); };
  if (!salt || salt->empty() || !check) throw damaged();
  if (marker) {
    if (std::string_view(reinterpret_cast<const char*>(marker->data()), marker->size()) != hkdf_marker)
      throw StoreError(fmt::format("{} uses a key derivation this version of Velto does not know", file_name));
    if (iterations) throw damaged();
    return KeyRecord{KeyDerivation::hkdf_sha256, std::move(*salt), 0, std::move(*check)};
  }
  if (!iterations || *iterations <= 0 || *iterations > 100'000'000) throw damaged();
  return KeyRecord{KeyDerivation::pbkdf2_sha256, std::move(*salt), static_cast<std::uint32_t>(*iterations),
                   std::move(*check)};
}

}  // namespace

std::string record_context(std::string_view table, std::initializer_list<const Bytes*> keys) {
  std::string c(table);
  for (const Bytes* k : keys) {
    c.push_back(':');
    c.append(k->begin(), k->end());
  }
  return c;
}

Database::Database(const std::filesystem::path& file, std::string_view passphrase, std::string_view store_label,
                   std::span<const Migration> migrations) {
  bool existed = std::filesystem::exists(file);
  conn_ = std::make_unique<Connection>(file);
  if (!existed) {
    // Owner-only: the values are encrypted, but the file names the account's activity.
    std::error_code ec;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }
  Connection& c = *conn_;
  // Before anything is written: a file's page size is fixed once it holds its first page.
  if (!existed) c.exec(new_file_page_size);
  try {
    c.exec("PRAGMA journal_mode = WAL");
  } catch (const StoreError&) {
    std::throw_with_nested(StoreError(fmt::format("{} is not a store", file.filename().string())));
  }
  c.exec("PRAGMA synchronous = NORMAL");
  c.exec("PRAGMA foreign_keys = ON");
  c.exec("PRAGMA cache_size = -8192");  // 8 MiB: a first sync of many rooms stays in memory
  // A log grown long by a first sync is cut back to the usual checkpoint size once it starts over.
  c.exec("PRAGMA journal_size_limit = 4194304");
  {
    Statement size = c.prepare("PRAGMA page_size");
    if (size.step()) page_size_ = std::max<std::int64_t>(size.column_int(0), 512);
  }
  sqlite3_wal_hook(c.handle(), &Database::on_wal_commit, this);

  // A new store is made in one transaction, its key record and whole schema together: each
  // commit writes its pages to the log again, and half a store is never left behind.
  const auto migrate = [&](const Migration& m) {
    if (m.version != schema_version_ + 1) throw StoreError("store migrations are not numbered in sequence");
    c.exec(m.sql);
    meta_put_int(c, "schema_version", m.version);
    schema_version_ = m.version;
  };
  {
    Transaction tx(c);
    c.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    auto record = read_key_record(c, file.filename().string());
    if (!record) {
      Bytes new_salt = StoreCipher::random_bytes(StoreCipher::salt_size);
      cipher_ = std::make_unique<StoreCipher>(derive_store_keys_hkdf(passphrase, new_salt, store_label));
      meta_put(c, "kdf_salt", new_salt);
      meta_put(c, "kdf", as_view(hkdf_marker));
      meta_put(c, "key_check", cipher_->encrypt(check_context, check_plaintext));
      meta_put_int(c, "schema_version", 0);
      for (const Migration& m : migrations) migrate(m);
    } else {
      cipher_ = std::make_unique<StoreCipher>(
          record->derivation == KeyDerivation::hkdf_sha256
              ? derive_store_keys_hkdf(passphrase, record->salt, store_label)
              : derive_store_keys_pbkdf2(passphrase, record->salt, record->iterations));
      std::string text;
      try {
        text = cipher_->decrypt_text(check_context, record->check);
      } catch (const StoreError&) {
        throw WrongPassphrase();
      }
      if (text != check_plaintext) throw WrongPassphrase();
      schema_version_ = static_cast<int>(meta_get_int(c, "schema_version").value_or(0));
    }
    tx.commit();
  }

  // An existing store is brought up to date one migration per transaction.
  int known = migrations.empty() ? 0 : migrations.back().version;
  if (schema_version_ > known)
    throw StoreError(fmt::format("{} was written by a newer version of Velto (schema {}, this version knows {})",
                                 file.filename().string(), schema_version_, known));
  for (const Migration& m : migrations) {
    if (m.version <= schema_version_) continue;
    Transaction tx(c);
    migrate(m);
    tx.commit();
  }
}

void Database::transaction(const std::function<void()>& body) {
  auto guard = lock();
  if (tx_depth_ > 0) {  // already inside this store's transaction: join it
    body();
    return;
  }
  Transaction tx(*conn_);
  ++tx_depth_;
  try {
    body();
  } catch (...) {
    --tx_depth_;
    throw;
  }
  --tx_depth_;
  tx.commit();
}

int Database::on_wal_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto& database = *static_cast<Database*>(self);
  if (frames * database.page_size_ >= checkpoint_forced_bytes) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    frames = 0;
  }
  database.wal_frames_.store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

bool Database::checkpoint_if_due() {
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock() || wal_frames_.load(std::memory_order_relaxed) * page_size_ < checkpoint_due_bytes)
    return false;
  int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return false;
  wal_frames_.store(0, std::memory_order_relaxed);
  return true;
}

bool Database::release_memory() {
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  sqlite3_db_release_memory(conn_->handle());
  return true;
}

}  // namespace matrix::store
