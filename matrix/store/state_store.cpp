/*
 * Stores room records, state events, stripped state, account data and receipts as encrypted rows
 * in SQLite, looked up by keys derived from their names rather than by the names themselves. A
 * write derives the row's keys, seals the record under a context made from the table's label and
 * those keys, and runs a statement prepared in the constructor. A read rebuilds the same context,
 * so the label and the order of keys must agree on both sides. The prepared statements are shared
 * by all callers, which is why methods take the database lock before binding. Typing lists live in
 * memory only.
 */
#include "matrix/store/state_store.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <thread>

#include "matrix/core/json_text.hpp"
#include "matrix/store/room_info_codec.hpp"

namespace matrix::store {
namespace {

using nlohmann::json;

// Step 2 works on the table that step 1 creates, so their order matters. It copies the rows before
// dropping the old table, and renames only once the name is free. The unique index then takes over
// the role of the old primary key: without it, INSERT OR REPLACE on state events would find no
// conflict and would append duplicates.
constexpr std::array<Migration, 2> migrations{{
    {1, R"sql(
CREATE TABLE rooms (room_key BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE state_events (
  room_key BLOB NOT NULL, type_key BLOB NOT NULL, state_key_key BLOB NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (room_key, type_key, state_key_key)) WITHOUT ROWID;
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
)sql"},
    // State events in a table of their own, found through a small index: a table keyed by the
    // row's columns keeps whole events in its inner pages too, so every insert at a random room
    // moved and split large cells. New rows are appended instead.
    {2, R"sql(
CREATE TABLE state_rows (room_key BLOB NOT NULL, type_key BLOB NOT NULL, state_key_key BLOB NOT NULL, data BLOB NOT NULL);
INSERT INTO state_rows(room_key, type_key, state_key_key, data)
  SELECT room_key, type_key, state_key_key, data FROM state_events ORDER BY room_key, type_key, state_key_key;
DROP TABLE state_events;
ALTER TABLE state_rows RENAME TO state_events;
CREATE UNIQUE INDEX state_events_key ON state_events(room_key, type_key, state_key_key);
)sql"},
}};

json parse_json(const std::string& text) {
  // The false argument makes the parser return a discarded value instead of throwing, so bad text
  // reaches callers as a StoreError like other store failures.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw StoreError("a stored value is not valid JSON");
  return j;
}

// Runs fn(i) for every i < count, split in contiguous parts over a few threads (the caller's
// among them) when there is enough to share. Every part has ended before the first failure is
// rethrown, so no thread outlives the call.
template <typename F>
void for_each_index_in_parallel(std::size_t count, F fn) {
  constexpr std::size_t min_per_thread = 64;
  // With 200 items on eight cores, the core limit is 4 and the work limit is 200 / 64 = 3, so
  // three threads run. Fewer than 128 items stay on the caller's thread. The lower bound of 1 also
  // covers a core count reported as 0 and an empty range.
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 4), 1,
                              std::max<std::size_t>(count / min_per_thread, 1));
  // fn is captured by reference and shared by the threads, so it must tolerate concurrent calls
  // with different indices.
  auto run = [&fn](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) fn(i);
  };
  // Rounded up so that no remainder is left over: 200 items over three threads give 67 each, as
  // [0, 67), [67, 134) and [134, 200). The min with count cuts the last part short.
  const std::size_t per = (count + threads - 1) / threads;
  std::vector<std::future<void>> others;
  // The async policy forces a real thread; a deferred task would only run inside get(), one after
  // another on the caller.
  for (std::size_t t = 1; t < threads; ++t)
    others.push_back(std::async(std::launch::async, run, std::min(count, t * per), std::min(count, (t + 1) * per)));
  std::exception_ptr failure;
  try {
    run(0, std::min(count, per));
  } catch (...) {
    // Held back rather than thrown, because the other parts still use fn and the caller's data.
    failure = std::current_exception();
  }
  for (auto& f : others) {
    try {
      f.get();
    } catch (...) {
      // get() both waits and rethrows, so the loop goes on after a failure. The caller's own part
      // takes precedence, then the parts in index order; further exceptions are dropped.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

template <typename T>
void opt_from(const json& j, const char* key, std::optional<T>& v) {
  // A missing key and an explicit null both leave v as it was. A value of the wrong type makes get
  // throw.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) v = it->get<T>();
}

}  // namespace

const char* to_string(Membership m) {
  switch (m) {
    case Membership::joined: return "join";
    case Membership::left: return "leave";
    case Membership::invited: return "invite";
    case Membership::knocked: return "knock";
    case Membership::banned: return "ban";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "leave";
}

// The inverse of to_string for the five named values. Matching is exact and case-sensitive, and an
// unknown word gives nullopt, so the caller decides what it means.
std::optional<Membership> membership_from_event_value(std::string_view v) {
  if (v == "join") return Membership::joined;
  if (v == "leave") return Membership::left;
  if (v == "invite") return Membership::invited;
  if (v == "knock") return Membership::knocked;
  if (v == "ban") return Membership::banned;
  return std::nullopt;
}

// SQLite compiles a statement against the existing schema, so the tables must be in place before
// the first prepare below.
StateStore::StateStore(const std::filesystem::path& file, std::string_view passphrase)
    : db_(file, passphrase, "state", migrations), kv_(db_) {
  Connection& c = db_.connection();
  get_room_ = c.prepare("SELECT room_key, data FROM rooms WHERE room_key = ?1");
  list_rooms_ = c.prepare("SELECT room_key, data FROM rooms");
  put_room_ = c.prepare("INSERT OR REPLACE INTO rooms(room_key, data) VALUES (?1, ?2)");
  put_state_ = c.prepare(
      "INSERT OR REPLACE INTO state_events(room_key, type_key, state_key_key, data) VALUES (?1, ?2, ?3, ?4)");
  get_state_ = c.prepare(
      "SELECT data FROM state_events WHERE room_key = ?1 AND type_key = ?2 AND state_key_key = ?3");
  list_state_type_ = c.prepare(
      "SELECT type_key, state_key_key, data FROM state_events WHERE room_key = ?1 AND type_key = ?2");
  list_state_ = c.prepare("SELECT type_key, state_key_key, data FROM state_events WHERE room_key = ?1");
  // A plain INSERT, unlike the other writes: a repeated idx is an error here, since
  // set_stripped_state clears the room first.
  put_stripped_ = c.prepare("INSERT INTO stripped_state(room_key, idx, data) VALUES (?1, ?2, ?3)");
  list_stripped_ = c.prepare("SELECT idx, data FROM stripped_state WHERE room_key = ?1 ORDER BY idx");
  clear_stripped_ = c.prepare("DELETE FROM stripped_state WHERE room_key = ?1");
  put_account_data_ =
      c.prepare("INSERT OR REPLACE INTO account_data(room_key, type_key, data) VALUES (?1, ?2, ?3)");
  get_account_data_ = c.prepare("SELECT data FROM account_data WHERE room_key = ?1 AND type_key = ?2");
  put_receipt_ = c.prepare("INSERT OR REPLACE INTO receipts(room_key, receipt_key, data) VALUES (?1, ?2, ?3)");
  list_receipts_ = c.prepare("SELECT receipt_key, data FROM receipts WHERE room_key = ?1");
}

std::optional<RoomInfo> StateStore::room(std::string_view room_id) const {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  // Declared after the lock, so it is destroyed first: the shared statement is rewound while the
  // lock is still held, also on the early return and when decoding throws. The other readers rely
  // on the same order.
  ResetGuard g(get_room_);
  get_room_.bind(1, rk);
  if (!get_room_.step()) return std::nullopt;
  return decode_room_info(db_.cipher().decrypt_text(record_context("rooms", {&rk}), get_room_.column_blob(1)));
}

std::vector<RoomInfo> StateStore::rooms() const {
  std::vector<std::pair<Bytes, Bytes>> rows;  // keyed room id, sealed record
  {
    // The lock covers only the copying of sealed rows; decryption runs after it is released, so
    // other callers are not held up by it. The query has no ORDER BY, so callers must not count on
    // an order.
    auto lock = db_.lock();
    ResetGuard g(list_rooms_);
    while (list_rooms_.step()) rows.emplace_back(list_rooms_.column_blob(0), list_rooms_.column_blob(1));
  }
  // A restored start reads every room here before it can show its list, and opening and parsing
  // the records is nearly all of the cost, so they are shared out. The cipher is immutable and
  // safe to use from several threads.
  std::vector<RoomInfo> out(rows.size());
  const StoreCipher& cipher = db_.cipher();
  // Each call writes only its own element of out, which already has its full size, so the threads
  // need no lock. One record that fails to open makes the whole call throw.
  for_each_index_in_parallel(rows.size(), [&](std::size_t i) {
    const auto& [rk, sealed] = rows[i];
    out[i] = decode_room_info(cipher.decrypt_text(record_context("rooms", {&rk}), sealed));
  });
  return out;
}

void StateStore::put_room(const RoomInfo& room) {
  auto lock = db_.lock();
  Bytes rk = room_key(room.room_id);
  put_room_.bind(1, rk).bind(2, db_.cipher().encrypt(record_context("rooms", {&rk}), encode_room_info(room)));
  put_room_.run();
}

void StateStore::remove_room(std::string_view room_id) {
  Bytes rk = room_key(room_id);
  db_.transaction([&] {
    Connection& c = db_.connection();
    // A new table with rows per room needs its DELETE added here, or its rows outlive the room.
    // Values kept through put_value are not tied to a room and stay.
    for (const char* sql : {"DELETE FROM rooms WHERE room_key = ?1", "DELETE FROM state_events WHERE room_key = ?1",
                            "DELETE FROM stripped_state WHERE room_key = ?1",
                            "DELETE FROM account_data WHERE room_key = ?1", "DELETE FROM receipts WHERE room_key = ?1"}) {
      Statement s = c.prepare(sql);
      s.bind(1, rk);
      s.run();
    }
  });
  // Runs after the transaction, so if that throws, the typing list is kept along with the rows.
  auto lock = db_.lock();
  typing_.erase(std::string(room_id));
}

void StateStore::put_state_event(std::string_view room_id, const json& event) {
  put_state_events(room_id, {&event});
}

void StateStore::put_state_events(std::string_view room_id, const std::vector<const json*>& events) {
  // The whole list is checked before the first write, so a malformed event is refused with nothing
  // stored. The get_ref calls below depend on this check.
  for (const json* event : events) {
    auto type = event->find("type");
    auto state_key = event->find("state_key");
    if (type == event->end() || !type->is_string() || state_key == event->end() || !state_key->is_string())
      throw StoreError("a state event needs a type and a state key");
  }
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = room_key(room_id);
  // Most events of a room share a handful of types and the empty state key: hash each once.
  std::map<std::string_view, Bytes> type_keys;
  std::optional<Bytes> empty_state_key;
  std::string text;
  for (const json* event : events) {
    // Taken by reference because type_keys holds views into these strings; a local copy would
    // leave the map with dangling views after each round.
    const std::string& type = event->at("type").get_ref<const std::string&>();
    // Only the first event of a type derives its key: 500 events of three types cost three
    // derivations. If two events share type and state key, the later one replaces the earlier.
    auto [it, fresh] = type_keys.try_emplace(type);
    if (fresh) it->second = cipher.key("type", type);
    const Bytes& tk = it->second;
    const std::string& state_key = event->at("state_key").get_ref<const std::string&>();
    if (state_key.empty() && !empty_state_key) empty_state_key = cipher.key("state_key", "");
    const Bytes sk = state_key.empty() ? *empty_state_key : cipher.key("state_key", state_key);
    // Clearing keeps the capacity, so one buffer serves the whole list.
    text.clear();
    core::append_json(text, *event);
    put_state_.bind(1, rk).bind(2, tk).bind(3, sk).bind(4, cipher.encrypt(record_context("state", {&rk, &tk, &sk}), text));
    put_state_.run();
  }
}

std::optional<json> StateStore::state_event(std::string_view room_id, std::string_view type,
                                            std::string_view state_key) const {
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = room_key(room_id);
  Bytes tk = cipher.key("type", type);
  Bytes sk = cipher.key("state_key", state_key);
  ResetGuard g(get_state_);
  get_state_.bind(1, rk).bind(2, tk).bind(3, sk);
  // No row means nullopt; a row whose text is not JSON throws instead, so damage is not mistaken
  // for absence.
  if (!get_state_.step()) return std::nullopt;
  return parse_json(cipher.decrypt_text(record_context("state", {&rk, &tk, &sk}), get_state_.column_blob(0)));
}

std::vector<json> StateStore::state_events(std::string_view room_id, std::string_view type) const {
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = room_key(room_id);
  Bytes tk = cipher.key("type", type);
  std::vector<json> out;
  ResetGuard g(list_state_type_);
  list_state_type_.bind(1, rk).bind(2, tk);
  while (list_state_type_.step()) {
    // The state key is not known to the caller here, so the context takes its derived form from
    // the row. The readable state key is inside the decrypted event.
    Bytes sk = list_state_type_.column_blob(1);
    out.push_back(parse_json(cipher.decrypt_text(record_context("state", {&rk, &tk, &sk}), list_state_type_.column_blob(2))));
  }
  return out;
}

// Same as the overload above, but with the type key also taken from each row, as the room holds
// many types.
std::vector<json> StateStore::state_events(std::string_view room_id) const {
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = room_key(room_id);
  std::vector<json> out;
  ResetGuard g(list_state_);
  list_state_.bind(1, rk);
  while (list_state_.step()) {
    Bytes tk = list_state_.column_blob(0);
    Bytes sk = list_state_.column_blob(1);
    out.push_back(parse_json(cipher.decrypt_text(record_context("state", {&rk, &tk, &sk}), list_state_.column_blob(2))));
  }
  return out;
}

void StateStore::set_stripped_state(std::string_view room_id, const std::vector<json>& events) {
  Bytes rk = room_key(room_id);
  // Clearing and refilling share one transaction, so the old list is not lost on its own if an
  // insert fails. An empty list just clears the room.
  db_.transaction([&] {
    clear_stripped_.bind(1, rk);
    clear_stripped_.run();
    std::int64_t idx = 0;
    for (const json& e : events) {
      // The position is part of the context, as the raw bytes of a 64-bit integer. stripped_state
      // rebuilds them from the idx column, so the integer type must stay the same in both places.
      Bytes ik(reinterpret_cast<const unsigned char*>(&idx), reinterpret_cast<const unsigned char*>(&idx) + sizeof idx);
      put_stripped_.bind(1, rk).bind(2, idx).bind(3, db_.cipher().encrypt(record_context("stripped", {&rk, &ik}), e.dump()));
      put_stripped_.run();
      ++idx;
    }
  });
}

std::vector<json> StateStore::stripped_state(std::string_view room_id) const {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  std::vector<json> out;
  ResetGuard g(list_stripped_);
  list_stripped_.bind(1, rk);
  while (list_stripped_.step()) {
    std::int64_t idx = list_stripped_.column_int(0);
    Bytes ik(reinterpret_cast<const unsigned char*>(&idx), reinterpret_cast<const unsigned char*>(&idx) + sizeof idx);
    out.push_back(parse_json(db_.cipher().decrypt_text(record_context("stripped", {&rk, &ik}), list_stripped_.column_blob(1))));
  }
  return out;
}

void StateStore::clear_stripped_state(std::string_view room_id) {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  clear_stripped_.bind(1, rk);
  clear_stripped_.run();
}

void StateStore::put_account_data(std::string_view room_id, std::string_view type, const json& content) {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  Bytes tk = db_.cipher().key("type", type);
  // One record per room and type: new content replaces the old as a whole and is not merged into
  // it.
  put_account_data_.bind(1, rk).bind(2, tk).bind(3, db_.cipher().encrypt(record_context("account_data", {&rk, &tk}), content.dump()));
  put_account_data_.run();
}

std::optional<json> StateStore::account_data(std::string_view room_id, std::string_view type) const {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  Bytes tk = db_.cipher().key("type", type);
  ResetGuard g(get_account_data_);
  get_account_data_.bind(1, rk).bind(2, tk);
  if (!get_account_data_.step()) return std::nullopt;
  return parse_json(db_.cipher().decrypt_text(record_context("account_data", {&rk, &tk}), get_account_data_.column_blob(0)));
}

void StateStore::put_receipt(std::string_view room_id, const Receipt& r) {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  // The zero bytes keep the parts apart: without them, type "ab" with user "c" would give the same
  // key as type "a" with user "bc". An absent thread and an empty thread id give the same key, so
  // one replaces the other.
  std::string id = r.receipt_type;
  id.push_back('\0');
  id.append(r.thread_id.value_or(""));
  id.push_back('\0');
  id.append(r.user_id);
  Bytes key = db_.cipher().key("receipt", id);
  json j{{"receipt_type", r.receipt_type}, {"user_id", r.user_id}, {"event_id", r.event_id}};
  // Optional fields are left out when unset, which lets receipts() return them as unset rather
  // than as empty or zero.
  if (r.thread_id) j["thread_id"] = *r.thread_id;
  if (r.ts) j["ts"] = *r.ts;
  put_receipt_.bind(1, rk).bind(2, key).bind(3, db_.cipher().encrypt(record_context("receipts", {&rk, &key}), j.dump()));
  put_receipt_.run();
}

std::vector<Receipt> StateStore::receipts(std::string_view room_id) const {
  auto lock = db_.lock();
  Bytes rk = room_key(room_id);
  std::vector<Receipt> out;
  ResetGuard g(list_receipts_);
  list_receipts_.bind(1, rk);
  while (list_receipts_.step()) {
    Bytes key = list_receipts_.column_blob(0);
    // The derived key cannot be split back into type, thread and user, so all of them are read
    // from the sealed JSON. A missing required field makes at() throw.
    json j = parse_json(db_.cipher().decrypt_text(record_context("receipts", {&rk, &key}), list_receipts_.column_blob(1)));
    Receipt r{j.at("receipt_type").get<std::string>(), j.at("user_id").get<std::string>(),
              j.at("event_id").get<std::string>(), {}, {}};
    opt_from(j, "thread_id", r.thread_id);
    opt_from(j, "ts", r.ts);
    out.push_back(std::move(r));
  }
  return out;
}

void StateStore::put_value(std::string_view name, std::string_view value) { kv_.put(name, value); }

std::optional<std::string> StateStore::value(std::string_view name) const { return kv_.get(name); }

void StateStore::remove_value(std::string_view name) { kv_.remove(name); }

void StateStore::set_typing(std::string_view room_id, std::vector<std::string> user_ids) {
  auto lock = db_.lock();
  // An empty list removes the entry, so rooms where nobody types take no space in the map.
  if (user_ids.empty())
    typing_.erase(std::string(room_id));
  else
    typing_[std::string(room_id)] = std::move(user_ids);
}

std::vector<std::string> StateStore::typing(std::string_view room_id) const {
  auto lock = db_.lock();
  auto it = typing_.find(room_id);
  // Returned as a copy, because a reference into the map could change under the caller once the
  // lock is released.
  return it == typing_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace matrix::store
