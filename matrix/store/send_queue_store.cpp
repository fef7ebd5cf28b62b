/*
 * Keeps queued requests as encrypted JSON rows, found through keyed hashes of the transaction and
 * room ids. Since a hash cannot be turned back into an id, the row's JSON carries both ids beside
 * the caller's record, and reading takes them from there. The encryption context is built from the
 * transaction hash, so push, update and read must form it alike. Public operations take the
 * database lock before they touch the shared statements.
 */
#include "matrix/store/send_queue_store.hpp"

#include <array>

namespace matrix::store {
namespace {

using nlohmann::json;

// seq alone sets the order of sending. AUTOINCREMENT never reuses a number, so a new request sorts
// last even after the newest row was removed.
constexpr std::array<Migration, 1> migrations{{
    {1, R"sql(
CREATE TABLE queue (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, room_key BLOB NOT NULL, txn_key BLOB NOT NULL UNIQUE, data BLOB NOT NULL);
CREATE INDEX queue_room ON queue(room_key, seq);
)sql"},
}};

}  // namespace

SendQueueStore::SendQueueStore(const std::filesystem::path& file, std::string_view passphrase)
    : db_(file, passphrase, "send-queue", migrations) {
  Connection& c = db_.connection();
  push_ = c.prepare("INSERT INTO queue(room_key, txn_key, data) VALUES (?1, ?2, ?3)");
  find_ = c.prepare("SELECT data FROM queue WHERE txn_key = ?1");
  update_ = c.prepare("UPDATE queue SET data = ?2 WHERE txn_key = ?1");
  remove_ = c.prepare("DELETE FROM queue WHERE txn_key = ?1");
  by_room_ = c.prepare("SELECT txn_key, data FROM queue WHERE room_key = ?1 ORDER BY seq");
  all_ = c.prepare("SELECT txn_key, data FROM queue ORDER BY seq");
}

void SendQueueStore::push(std::string_view room_id, std::string_view transaction_id, const json& record) {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes rk = c.key("room", room_id), tk = c.key("txn", transaction_id);
  json row{{"room_id", room_id}, {"transaction_id", transaction_id}, {"record", record}};
  // A transaction id already in the queue breaks the UNIQUE rule on txn_key, and the insert then
  // throws from run.
  push_.bind(1, rk).bind(2, tk).bind(3, c.encrypt(record_context("queue", {&tk}), row.dump()));
  push_.run();
}

bool SendQueueStore::update(std::string_view transaction_id, const json& record) {
  auto lock = db_.lock();
  const auto& c = db_.cipher();
  Bytes tk = c.key("txn", transaction_id);
  std::string room_id;
  {
    // Ends the lookup before the same row is written below.
    ResetGuard g(find_);
    find_.bind(1, tk);
    if (!find_.step()) return false;
    json row = json::parse(c.decrypt_text(record_context("queue", {&tk}), find_.column_blob(0)), nullptr, false);
    if (row.is_discarded()) throw StoreError("a queued message is not valid JSON");
    // The caller does not pass the room, so it is carried over from the old row; otherwise the
    // rewritten JSON would lose it.
    room_id = row.at("room_id").get<std::string>();
  }
  json row{{"room_id", room_id}, {"transaction_id", transaction_id}, {"record", record}};
  update_.bind(1, tk).bind(2, c.encrypt(record_context("queue", {&tk}), row.dump()));
  update_.run();
  return true;
}

void SendQueueStore::remove(std::string_view transaction_id) {
  auto lock = db_.lock();
  Bytes tk = db_.cipher().key("txn", transaction_id);
  remove_.bind(1, tk);
  remove_.run();
}

// Expects the caller to hold the lock and to have bound any parameters. One row that cannot be
// parsed makes the whole read throw rather than be skipped.
std::vector<QueuedRequest> SendQueueStore::read(Statement& s) const {
  std::vector<QueuedRequest> out;
  ResetGuard g(s);
  while (s.step()) {
    Bytes tk = s.column_blob(0);
    json row = json::parse(db_.cipher().decrypt_text(record_context("queue", {&tk}), s.column_blob(1)), nullptr, false);
    if (row.is_discarded()) throw StoreError("a queued message is not valid JSON");
    out.push_back({row.at("room_id").get<std::string>(), row.at("transaction_id").get<std::string>(),
                   std::move(row.at("record"))});
  }
  return out;
}

std::vector<QueuedRequest> SendQueueStore::pending(std::string_view room_id) const {
  auto lock = db_.lock();
  Bytes rk = db_.cipher().key("room", room_id);
  // If a step throws, the guard inside read still clears this binding.
  by_room_.bind(1, rk);
  return read(by_room_);
}

std::vector<QueuedRequest> SendQueueStore::pending() const {
  auto lock = db_.lock();
  return read(all_);
}

}  // namespace matrix::store
