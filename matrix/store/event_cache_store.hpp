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

  // The last `limit` entries of the room's timeline, oldest first.
  std::vector<TimelineEntry> latest(std::string_view room_id, std::size_t limit) const;
  // The `limit` entries before `position`, oldest first.
  std::vector<TimelineEntry> before(std::string_view room_id, std::int64_t position, std::size_t limit) const;
  std::optional<nlohmann::json> event(std::string_view room_id, std::string_view event_id) const;
  void clear_room(std::string_view room_id);

 private:
  mutable Database db_;
  mutable Statement max_pos_, has_event_, insert_, latest_, before_, get_event_;
};

}  // namespace matrix::store
