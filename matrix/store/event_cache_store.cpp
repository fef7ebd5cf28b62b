/*
 * Stores each room's timeline as encrypted JSON rows, ordered by an integer position and looked up
 * by keyed hashes of the room and event ids. Live batches go in above the room's highest position,
 * while pages fetched later are written downwards from the gap they fill, so reading by position
 * gives timeline order. An event or gap is sealed under its room and position together, so moving
 * a row means opening it and sealing it again. Reads and writes share one set of prepared
 * statements, so the methods hold the store's lock while using them, and the two multi-row writers
 * run inside a transaction.
 */
#include "matrix/store/event_cache_store.hpp"

#include <algorithm>
#include <array>

#include "matrix/core/json_text.hpp"

namespace matrix::store {
namespace {

using nlohmann::json;

// The second step copies data unchanged although the table is rebuilt: the sealing context holds
// the name "timeline", the room key and the position, and all three stay the same. The event index
// leaves out gaps, which have no event key, and permits one row per event in a room.
constexpr std::array<Migration, 2> migrations{{
    {1, R"sql(
CREATE TABLE timeline (
  room_key BLOB NOT NULL, position INTEGER NOT NULL, event_key BLOB, data BLOB NOT NULL,
  PRIMARY KEY (room_key, position)) WITHOUT ROWID;
CREATE UNIQUE INDEX timeline_event ON timeline(room_key, event_key) WHERE event_key IS NOT NULL;
)sql"},
    // Rows in a table of their own, found through small indexes: a table keyed by the row's
    // columns keeps whole rows (events of a few hundred bytes) in its inner pages too, so every
    // insert at a random room moved and split large cells. New rows are appended instead.
    {2, R"sql(
CREATE TABLE timeline_rows (room_key BLOB NOT NULL, position INTEGER NOT NULL, event_key BLOB, data BLOB NOT NULL);
INSERT INTO timeline_rows(room_key, position, event_key, data)
  SELECT room_key, position, event_key, data FROM timeline ORDER BY room_key, position;
DROP TABLE timeline;
ALTER TABLE timeline_rows RENAME TO timeline;
CREATE UNIQUE INDEX timeline_position ON timeline(room_key, position);
CREATE UNIQUE INDEX timeline_event ON timeline(room_key, event_key) WHERE event_key IS NOT NULL;
)sql"},
}};

// Stored inside the sealed JSON, so existing rows depend on these numbers. append_live_at also
// spells them out as digits in its row prefixes, which must agree with them.
constexpr int kind_event = 0;
constexpr int kind_gap = 1;

// Sealing and opening must build the same string. Position 7 gives "timeline:", the raw room key
// bytes, then ":7".
std::string ctx(const Bytes& rk, std::int64_t position) {
  std::string c("timeline:");
  c.append(rk.begin(), rk.end());
  c.push_back(':');
  c.append(std::to_string(position));
  return c;
}

}  // namespace

// The database is opened and migrated before the body runs, which the statements need because they
// name the migrated table.
EventCacheStore::EventCacheStore(const std::filesystem::path& file, std::string_view passphrase)
    : db_(file, passphrase, "event-cache", migrations) {
  Connection& c = db_.connection();
  max_pos_ = c.prepare("SELECT max(position) FROM timeline WHERE room_key = ?1");
  has_event_ = c.prepare("SELECT 1 FROM timeline WHERE room_key = ?1 AND event_key = ?2");
  insert_ = c.prepare("INSERT INTO timeline(room_key, position, event_key, data) VALUES (?1, ?2, ?3, ?4)");
  latest_ = c.prepare("SELECT position, data FROM timeline WHERE room_key = ?1 ORDER BY position DESC LIMIT ?2");
  before_ = c.prepare(
      "SELECT position, data FROM timeline WHERE room_key = ?1 AND position < ?2 ORDER BY position DESC LIMIT ?3");
  get_event_ = c.prepare("SELECT position, data FROM timeline WHERE room_key = ?1 AND event_key = ?2");
  at_ = c.prepare("SELECT data FROM timeline WHERE room_key = ?1 AND position = ?2");
  max_below_ = c.prepare("SELECT max(position) FROM timeline WHERE room_key = ?1 AND position < ?2");
  above_ = c.prepare(
      "SELECT position, event_key, data FROM timeline WHERE room_key = ?1 AND position > ?2 ORDER BY position DESC");
  delete_at_ = c.prepare("DELETE FROM timeline WHERE room_key = ?1 AND position = ?2");
}

std::vector<json> EventCacheStore::append_live(std::string_view room_id, const std::vector<json>& events,
                                               bool limited, const std::optional<std::string>& prev_batch) {
  std::vector<json> appended;
  for (std::size_t at : append_live_at(room_id, events, limited, prev_batch)) appended.push_back(events[at]);
  return appended;
}

// Works as one transaction, so a throw part way leaves none of the batch behind. The indexes
// returned refer to the caller's vector, with skipped events simply absent.
std::vector<std::size_t> EventCacheStore::append_live_at(std::string_view room_id, const std::vector<json>& events,
                                                         bool limited, const std::optional<std::string>& prev_batch) {
  std::vector<std::size_t> appended;
  db_.transaction([&] {
    const auto& cipher = db_.cipher();
    Bytes rk = cipher.key("room", room_id);
    std::int64_t pos = 0;
    bool room_empty = true;
    {
      ResetGuard g(max_pos_);
      max_pos_.bind(1, rk);
      // max() over no rows still yields one row, holding null, so the null test is what tells an
      // empty room. The first row of such a room gets position 1.
      if (max_pos_.step() && !max_pos_.column_is_null(0)) {
        pos = max_pos_.column_int(0);
        room_empty = false;
      }
    }
    // The row is written as text straight from the event: no wrapping object is built for it.
    std::string row;
    // Takes the next position before writing. With 7 as the highest position, a limited batch of
    // two new events puts its gap at 8 and the events at 9 and 10.
    auto write = [&](const Bytes* event_key, int kind, const json& value) {
      ++pos;
      row.assign(kind == kind_gap ? R"({"kind":1,"value":)" : R"({"kind":0,"value":)");
      core::append_json(row, value);
      row.push_back('}');
      insert_.bind(1, rk).bind(2, pos);
      if (event_key)
        insert_.bind(3, *event_key);
      else
        insert_.bind_null(3);
      insert_.bind(4, cipher.encrypt(ctx(rk, pos), row));
      insert_.run();
    };
    // A room with nothing cached yet (every room of a first sync) needs no look-up per event:
    // only this batch's own events can repeat.
    std::vector<Bytes> written;
    // In a room that already had rows, the look-up also sees those inserted earlier in this
    // transaction, so repeats within the batch are caught on either path.
    auto cached = [&](const Bytes& ek) {
      if (room_empty) return std::find(written.begin(), written.end(), ek) != written.end();
      ResetGuard g(has_event_);
      has_event_.bind(1, rk).bind(2, ek);
      return has_event_.step();
    };
    bool first = true;
    for (std::size_t at = 0; at < events.size(); ++at) {
      const json& e = events[at];
      auto id = e.find("event_id");
      if (id == e.end() || !id->is_string()) continue;  // not a timeline event we can place
      Bytes ek = cipher.key("event", id->get_ref<const std::string&>());
      const bool seen = cached(ek);
      // Events may be missing between what is cached and this batch, unless the batch starts at
      // an event already cached (a repeated response).
      if (first && limited && prev_batch && !seen) write(nullptr, kind_gap, json(*prev_batch));
      // Cleared even when the event was already cached, so only the first event with a string id
      // can bring a gap. A limited batch of a cached A and a new B appends B with no gap.
      first = false;
      if (seen) continue;
      write(&ek, kind_event, e);
      if (room_empty) written.push_back(std::move(ek));
      appended.push_back(at);
    }
  });
  return appended;
}

namespace {
// Reads the rows of a statement that selects (position, data) newest first; returns them oldest first.
std::vector<TimelineEntry> read_entries(Statement& st, const StoreCipher& cipher, const Bytes& rk) {
  std::vector<TimelineEntry> out;
  while (st.step()) {
    TimelineEntry e;
    // Read before the data, because the position is needed to open it.
    e.position = st.column_int(0);
    // With exceptions turned off, bad JSON comes back as a discarded value, which is then reported
    // as a StoreError.
    json row = json::parse(cipher.decrypt_text(ctx(rk, e.position), st.column_blob(1)), nullptr, false);
    if (row.is_discarded()) throw StoreError("a cached event is not valid JSON");
    if (row.at("kind").get<int>() == kind_gap)
      e.gap = row.at("value").get<std::string>();
    else
      e.event = std::move(row.at("value"));
    out.push_back(std::move(e));
  }
  // The queries sort downwards so that LIMIT keeps the newest rows; callers expect them the other
  // way round.
  std::reverse(out.begin(), out.end());
  return out;
}
}  // namespace

std::vector<TimelineEntry> EventCacheStore::latest(std::string_view room_id, std::size_t limit) const {
  // Held until the rows are read: the statement is a shared member, and another thread stepping or
  // rebinding it would disturb this read.
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = cipher.key("room", room_id);
  ResetGuard g(latest_);
  latest_.bind(1, rk).bind(2, static_cast<std::int64_t>(limit));
  return read_entries(latest_, cipher, rk);
}

// The bound is exclusive, so passing the position of the oldest entry in hand fetches the page
// before it. Gaps count towards the limit. A position kept across fill_gap may be out of date,
// since that call can move newer entries up.
std::vector<TimelineEntry> EventCacheStore::before(std::string_view room_id, std::int64_t position,
                                                   std::size_t limit) const {
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = cipher.key("room", room_id);
  ResetGuard g(before_);
  before_.bind(1, rk).bind(2, position).bind(3, static_cast<std::int64_t>(limit));
  return read_entries(before_, cipher, rk);
}

// Gaps can't match, as their event key is null. An event that isn't cached gives nullopt.
std::optional<json> EventCacheStore::event(std::string_view room_id, std::string_view event_id) const {
  auto lock = db_.lock();
  const auto& cipher = db_.cipher();
  Bytes rk = cipher.key("room", room_id);
  Bytes ek = cipher.key("event", event_id);
  ResetGuard g(get_event_);
  get_event_.bind(1, rk).bind(2, ek);
  if (!get_event_.step()) return std::nullopt;
  json row = json::parse(cipher.decrypt_text(ctx(rk, get_event_.column_int(0)), get_event_.column_blob(1)), nullptr, false);
  if (row.is_discarded()) throw StoreError("a cached event is not valid JSON");
  return std::move(row.at("value"));
}

// Example: a gap at 10, the next older entry at 7, three new events and a next token. Four places
// are needed and three are free (10, 9, 8), so everything above 10 moves up by one. The events go
// to 11, 10 and 9, the remaining gap to 8, and `below` is 8.
GapFill EventCacheStore::fill_gap(std::string_view room_id, std::int64_t gap_position,
                                  const std::vector<json>& newest_first, const std::optional<std::string>& next_token) {
  GapFill out;
  db_.transaction([&] {
    const auto& cipher = db_.cipher();
    const Bytes rk = cipher.key("room", room_id);
    {
      // Another pagination may have filled it already.
      ResetGuard g(at_);
      at_.bind(1, rk).bind(2, gap_position);
      // Leaves the result at its defaults, so the caller sees `written` as false.
      if (!at_.step()) return;
      json row = json::parse(cipher.decrypt_text(ctx(rk, gap_position), at_.column_blob(0)), nullptr, false);
      if (row.is_discarded() || row.value("kind", -1) != kind_gap) return;
    }
    out.written = true;

    // The page down to the first event already cached, where the gap closes.
    std::vector<std::pair<Bytes, const json*>> page;
    bool closed = false;
    for (const json& e : newest_first) {
      auto id = e.find("event_id");
      if (id == e.end() || !id->is_string()) continue;
      Bytes ek = cipher.key("event", id->get_ref<const std::string&>());
      ResetGuard g(has_event_);
      has_event_.bind(1, rk).bind(2, ek);
      // Events further down the page are not examined once a cached one is met.
      if (has_event_.step()) {
        closed = true;
        break;
      }
      // The page isn't inserted until later, so the look-up above can't notice an event repeated
      // within it.
      if (std::any_of(page.begin(), page.end(), [&](const auto& p) { return p.first == ek; })) continue;
      // Keeps a pointer into the caller's vector, which outlives this call, rather than copying
      // the event.
      page.emplace_back(std::move(ek), &e);
    }
    const bool keep_gap = !closed && next_token.has_value();
    const auto needed = static_cast<std::int64_t>(page.size()) + (keep_gap ? 1 : 0);

    // The gap's own position and the free ones below it, up to the next older entry.
    std::optional<std::int64_t> older;
    {
      ResetGuard g(max_below_);
      max_below_.bind(1, rk).bind(2, gap_position);
      if (max_below_.step() && !max_below_.column_is_null(0)) older = max_below_.column_int(0);
    }
    // The difference counts the gap's own place. With nothing older there is no lower bound, so
    // nothing moves and positions may pass below 1: three events in a gap at 1 take 1, 0 and -1.
    const std::int64_t free = older ? gap_position - *older : needed;
    const std::int64_t shift = std::max<std::int64_t>(0, needed - free);
    {
      // Must come before the page is written, because the newest event may take this very position
      // and positions are unique within a room.
      ResetGuard g(delete_at_);
      delete_at_.bind(1, rk).bind(2, gap_position);
      delete_at_.run();
    }
    if (shift > 0) {
      // Newest first, so no moved entry lands on one not yet moved. Each is sealed again: the
      // position is part of what its encryption binds it to.
      struct Row {
        std::int64_t position;
        std::optional<Bytes> event_key;
        Bytes data;
      };
      // Collected in full first, so the table isn't changed while the select is still walking it.
      std::vector<Row> rows;
      {
        ResetGuard g(above_);
        above_.bind(1, rk).bind(2, gap_position);
        while (above_.step()) {
          Row r{above_.column_int(0), std::nullopt, above_.column_blob(2)};
          if (!above_.column_is_null(1)) r.event_key = above_.column_blob(1);
          rows.push_back(std::move(r));
        }
      }
      for (auto& r : rows) {
        const std::string plain = cipher.decrypt_text(ctx(rk, r.position), r.data);
        {
          // The old row goes before the new one is inserted, since the unique event index refuses
          // two rows with the same event key.
          ResetGuard g(delete_at_);
          delete_at_.bind(1, rk).bind(2, r.position);
          delete_at_.run();
        }
        const std::int64_t moved = r.position + shift;
        insert_.bind(1, rk).bind(2, moved);
        if (r.event_key)
          insert_.bind(3, *r.event_key);
        else
          insert_.bind_null(3);
        insert_.bind(4, cipher.encrypt(ctx(rk, moved), plain));
        insert_.run();
      }
    }

    // The highest place now free, directly under the first moved entry. Writing runs downwards
    // from here, matching the page's newest-first order.
    std::int64_t pos = gap_position + shift;
    auto write = [&](const Bytes* event_key, int kind, const json& payload) {
      json row{{"kind", kind}, {"value", payload}};
      insert_.bind(1, rk).bind(2, pos);
      if (event_key)
        insert_.bind(3, *event_key);
      else
        insert_.bind_null(3);
      insert_.bind(4, cipher.encrypt(ctx(rk, pos), row.dump()));
      insert_.run();
      --pos;
    };
    for (const auto& [ek, event] : page) write(&ek, kind_event, *event);
    if (keep_gap) {
      // Noted before the write, which steps `pos` down.
      out.gap_position = pos;
      write(nullptr, kind_gap, *next_token);
    }
    // `pos` has gone one past the lowest row written, so this is that row's position. If nothing
    // was written, it is the position just above the removed gap.
    out.below = pos + 1;
  });
  return out;
}

// Removes gaps along with events. The next append finds the room empty and numbers from 1 again,
// so positions held from before no longer apply.
void EventCacheStore::clear_room(std::string_view room_id) {
  auto lock = db_.lock();
  Bytes rk = db_.cipher().key("room", room_id);
  Statement s = db_.connection().prepare("DELETE FROM timeline WHERE room_key = ?1");
  s.bind(1, rk);
  s.run();
}

}  // namespace matrix::store
