/*
 * Names are turned into keyed hashes and values are encrypted before they reach SQL. The hash also
 * goes into the encryption context, so get must rebuild the same context that put used.
 */
#include "matrix/store/kv_table.hpp"

namespace matrix::store {

KvTable::KvTable(Database& db) : db_(db) {
  Connection& c = db_.connection();
  put_ = c.prepare("INSERT OR REPLACE INTO kv(name_key, data) VALUES (?1, ?2)");
  get_ = c.prepare("SELECT data FROM kv WHERE name_key = ?1");
  remove_ = c.prepare("DELETE FROM kv WHERE name_key = ?1");
}

void KvTable::put(std::string_view name, std::string_view value) {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("kv", name);
  put_.bind(1, k).bind(2, db_.cipher().encrypt(record_context("kv", {&k}), value));
  put_.run();
}

std::optional<std::string> KvTable::get(std::string_view name) const {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("kv", name);
  // Declared after the lock, so the statement is reset before the lock is released, also when
  // nothing is found or decryption throws.
  ResetGuard g(get_);
  get_.bind(1, k);
  if (!get_.step()) return std::nullopt;
  return db_.cipher().decrypt_text(record_context("kv", {&k}), get_.column_blob(0));
}

void KvTable::remove(std::string_view name) {
  auto lock = db_.lock();
  Bytes k = db_.cipher().key("kv", name);
  remove_.bind(1, k);
  remove_.run();
}

}  // namespace matrix::store
