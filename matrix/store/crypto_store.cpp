/*
 * Keeps encrypted records addressed by collection, group and id, next to a simple name-to-value
 * table served by kv_. The names are hashed with the store's cipher before they reach SQL, so
 * lookups work by equality on hashes and the plain names can't be read back from a row. The record
 * methods share one connection and its prepared statements, so each takes the database lock before
 * binding. Writing and reading must build the same context from the same three hashes, or
 * decryption fails.
 */
#include "matrix/store/crypto_store.hpp"

#include <array>

namespace matrix::store {
namespace {

// The primary key's column order matters: a collection alone, or a collection with a group, is a
// leading part of it, so both listings and the group delete can search the key instead of scanning
// the table.
constexpr std::array<Migration, 1> migrations{{
    {1, R"sql(
CREATE TABLE kv (name_key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE records (
  collection_key BLOB NOT NULL, group_key BLOB NOT NULL, id_key BLOB NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (collection_key, group_key, id_key)) WITHOUT ROWID;
)sql"},
}};

}  // namespace

CryptoStore::CryptoStore(const std::filesystem::path& file, std::string_view passphrase)
    : db_(file, passphrase, "crypto", migrations), kv_(db_) {
  // Preparing compiles the SQL against the schema, so the tables must exist by now.
  Connection& c = db_.connection();
  put_ = c.prepare("INSERT OR REPLACE INTO records(collection_key, group_key, id_key, data) VALUES (?1, ?2, ?3, ?4)");
  get_ = c.prepare("SELECT data FROM records WHERE collection_key = ?1 AND group_key = ?2 AND id_key = ?3");
  list_group_ = c.prepare("SELECT id_key, data FROM records WHERE collection_key = ?1 AND group_key = ?2");
  list_all_ = c.prepare("SELECT group_key, id_key, data FROM records WHERE collection_key = ?1");
  remove_ = c.prepare("DELETE FROM records WHERE collection_key = ?1 AND group_key = ?2 AND id_key = ?3");
  remove_group_ = c.prepare("DELETE FROM records WHERE collection_key = ?1 AND group_key = ?2");
}

void CryptoStore::put_value(std::string_view name, std::string_view value) { kv_.put(name, value); }

std::optional<std::string> CryptoStore::value(std::string_view name) const { return kv_.get(name); }

void CryptoStore::remove_value(std::string_view name) { kv_.remove(name); }

// Writing an existing triple again replaces its record. The hash domains differ, so the same text
// used as a group and as an id gives different keys.
void CryptoStore::put(std::string_view collection, std::string_view group, std::string_view id,
                      std::string_view record) {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection), gk = c.key("group", group), ik = c.key("id", id);
  put_.bind(1, ck).bind(2, gk).bind(3, ik).bind(4, c.encrypt(record_context("records", {&ck, &gk, &ik}), record));
  put_.run();
}

std::optional<std::string> CryptoStore::get(std::string_view collection, std::string_view group,
                                            std::string_view id) const {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection), gk = c.key("group", group), ik = c.key("id", id);
  // Declared after the lock, so it is destroyed first and the shared statement is still protected
  // at that moment.
  ResetGuard g(get_);
  get_.bind(1, ck).bind(2, gk).bind(3, ik);
  // A missing row gives nullopt, while a row that fails to decrypt throws.
  if (!get_.step()) return std::nullopt;
  return c.decrypt_text(record_context("records", {&ck, &gk, &ik}), get_.column_blob(0));
}

// An empty group is hashed like any other name, so it selects just the records stored under it,
// not the whole collection. The query sets no order, and one damaged record makes the whole call
// throw.
std::vector<std::string> CryptoStore::list(std::string_view collection, std::string_view group) const {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection), gk = c.key("group", group);
  std::vector<std::string> out;
  ResetGuard g(list_group_);
  list_group_.bind(1, ck).bind(2, gk);
  while (list_group_.step()) {
    // The id's hash comes from the row, which is enough to rebuild the context without knowing the
    // id.
    Bytes ik = list_group_.column_blob(0);
    out.push_back(c.decrypt_text(record_context("records", {&ck, &gk, &ik}), list_group_.column_blob(1)));
  }
  return out;
}

std::vector<std::string> CryptoStore::list(std::string_view collection) const {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection);
  std::vector<std::string> out;
  ResetGuard g(list_all_);
  list_all_.bind(1, ck);
  while (list_all_.step()) {
    Bytes gk = list_all_.column_blob(0), ik = list_all_.column_blob(1);
    out.push_back(c.decrypt_text(record_context("records", {&ck, &gk, &ik}), list_all_.column_blob(2)));
  }
  return out;
}

// Removing an absent record changes no row and is not an error.
void CryptoStore::remove(std::string_view collection, std::string_view group, std::string_view id) {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection), gk = c.key("group", group), ik = c.key("id", id);
  remove_.bind(1, ck).bind(2, gk).bind(3, ik);
  remove_.run();
}

void CryptoStore::remove_group(std::string_view collection, std::string_view group) {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes ck = c.key("collection", collection), gk = c.key("group", group);
  remove_group_.bind(1, ck).bind(2, gk);
  remove_group_.run();
}

// A running total since the connection was opened, so only the difference between two readings
// tells whether something was written.
std::int64_t CryptoStore::rows_changed() const {
  auto lock = db_.lock();
  return sqlite3_total_changes64(db_.connection().handle());
}

}  // namespace matrix::store
