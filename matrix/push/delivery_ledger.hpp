#pragma once
// What the delivery of notifications has already looked at, room by room. Sync's stream of
// changes drops the responses a slow subscriber did not take in time and only says "lagged"; the
// events of those responses are in the event cache all the same. The ledger tells which of them
// the delivery still owes the push rules, and keeps an event from being looked at twice when
// it comes both from the cache and from a response queued after the lag.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "matrix/store/event_cache_store.hpp"

namespace matrix::push {

class DeliveryLedger {
 public:
  // How many event ids are kept to tell an event already looked at (the oldest go first).
  static constexpr std::size_t remembered_events = 2048;

  // A room known before the delivery started, with its newest event then (nullopt: none):
  // that event and everything before it are history.
  void start_room(const std::string& room_id, std::optional<std::string> newest_event);
  // Of one room's new events in a response (in order), those not looked at yet, which are then
  // noted as looked at.
  std::vector<nlohmann::json> take_new(const std::string& room_id, const std::vector<nlohmann::json>& events);
  // After a lag: of a room's newest cached entries (oldest first), the events after the last one
  // looked at and not looked at yet, noted as looked at. When that event is not among the
  // entries, every event of them came later. Nothing for a room the ledger has never seen: it
  // came during the lag, and what the cache holds of it is its history.
  std::vector<nlohmann::json> owed(const std::string& room_id, const std::vector<store::TimelineEntry>& newest);

  bool knows(const std::string& room_id) const { return marks_.contains(room_id); }

 private:
  bool seen(const nlohmann::json& event) const;
  void note(const std::string& room_id, const nlohmann::json& event);

  // Per room, the newest event looked at (nullopt: none yet).
  std::map<std::string, std::optional<std::string>> marks_;
  std::deque<std::string> recent_order_;
  std::unordered_set<std::string> recent_;
};

}  // namespace matrix::push
