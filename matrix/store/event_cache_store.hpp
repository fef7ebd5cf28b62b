#pragma once
// The per-room cache of timeline events as sync delivered them, in order, with gaps where the
// server left events out (a limited timeline); a gap holds the token to paginate it from.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "matrix/store/database.hpp"

namespace matrix::store {

// Where a page written into a gap went (see EventCacheStore::fill_gap).
struct GapFill {
  bool written = false;                      // false: there was no gap at that position any more
  std::optional<std::int64_t> gap_position;  // the gap left below the page, if any
  std::int64_t below = 0;                    // entries under this position are older than the page
};

struct TimelineEntry {
  std::int64_t position = 0;          // ascending in timeline order within a room
  std::optional<nlohmann::json> event;  // an event, or
  std::optional<std::string> gap;       // the pagination token of a gap before the next event
};

class EventCacheStore {
 public:
  static constexpr const char* file_name = "event-cache.sqlite3";

  EventCacheStore(const std::filesystem::path& file, std::string_view passphrase);

  int schema_version() const { return db_.schema_version(); }
  void transaction(const std::function<void()>& body) { db_.transaction(body); }

  // Appends live events at the end of the room's timeline. A limited batch first records a gap
  // with `prev_batch`, unless it begins with an event already cached. Events already cached (by
  // event id) are skipped; returns those appended.
  std::vector<nlohmann::json> append_live(std::string_view room_id, const std::vector<nlohmann::json>& events,
                                          bool limited, const std::optional<std::string>& prev_batch);
  // The same, returning where in `events` the appended ones are (ascending) instead of copies.
  std::vector<std::size_t> append_live_at(std::string_view room_id, const std::vector<nlohmann::json>& events,
                                          bool limited, const std::optional<std::string>& prev_batch);

  // The last `limit` entries of the room's timeline, oldest first.
  std::vector<TimelineEntry> latest(std::string_view room_id, std::size_t limit) const;
  // The `limit` entries before `position`, oldest first.
  std::vector<TimelineEntry> before(std::string_view room_id, std::int64_t position, std::size_t limit) const;
  std::optional<nlohmann::json> event(std::string_view room_id, std::string_view event_id) const;

  // Writes a page paginated back from the gap at `gap_position` (newest first, as /messages
  // returns it) where the gap was. A gap with `next_token` stays below the page, unless the page
  // reached an event already cached (the gap is closed there) or `next_token` is empty (the
  // room's start). Newer entries move up when the page needs more room than the gap leaves.
  GapFill fill_gap(std::string_view room_id, std::int64_t gap_position, const std::vector<nlohmann::json>& newest_first,
                   const std::optional<std::string>& next_token);
  void clear_room(std::string_view room_id);

  // Frees the cached pages nothing uses now (see Database::release_memory).
  bool release_memory() { return db_.release_memory(); }
  // Copies a long write-ahead log into the file (see Database::checkpoint_if_due).
  bool checkpoint_if_due() { return db_.checkpoint_if_due(); }

 private:
  mutable Database db_;
  mutable Statement max_pos_, has_event_, insert_, latest_, before_, get_event_, at_, max_below_, above_, delete_at_;
};

}  // namespace matrix::store
