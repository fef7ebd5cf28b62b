#pragma once
// What the delivery of notifications has already looked at, room by room. Sync's stream of
// changes drops the responses a slow subscriber did not take in time and only says "lagged"; the
// events of those responses are in the event cache all the same. The ledger tells which of them
// the delivery still owes the push rules, and keeps an event from being looked at twice when
// it comes both from the cache and from a response queued after the lag.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "matrix/store/event_cache_store.hpp"

namespace matrix::push {

class DeliveryLedger {
 public:
  // How many event ids are kept to tell an event already looked at (the oldest go first).
  static constexpr std::size_t remembered_events = 2048;

  explicit DeliveryLedger(std::string own_user_id);
  // A copy's set would look into the original's ring; a move takes the ring along.
  DeliveryLedger(const DeliveryLedger&) = delete;
  DeliveryLedger& operator=(const DeliveryLedger&) = delete;
  DeliveryLedger(DeliveryLedger&&) = default;
  DeliveryLedger& operator=(DeliveryLedger&&) = default;

  // A room known before the delivery started, with its newest event then (nullopt: none) and
  // that event's server time: that event and everything before it are history.
  void start_room(const std::string& room_id, std::optional<std::string> newest_event, std::uint64_t newest_ts = 0);
  // Of one room's new events in a response (in order), those not looked at yet, which are then
  // noted as looked at. The pointers are into `events`: most of a first sync's rooms are passed
  // over after noting, and their events need no copy.
  std::vector<const nlohmann::json*> take_new(const std::string& room_id, const std::vector<nlohmann::json>& events);
  // After a lag, given the newest cached entries (oldest first) of the rooms that may owe
  // something: per room, the events not looked at yet that the delivery owes, noted as looked at
  // (rooms owing nothing are left out).
  // - A room seen before owes what came after the last event looked at; when that event is not
  //   among the entries, every event of them came later.
  // - A room first seen during the lag came with its history. It owes what came after the user's
  //   own join (when the entries hold it) and is not older than the newest event looked at before
  //   the lag; before anything was looked at at all, it is history as a whole. It is followed
  //   from its newest entry on.
  std::map<std::string, std::vector<nlohmann::json>> owed(
      const std::map<std::string, std::vector<store::TimelineEntry>>& newest);

  bool knows(const std::string& room_id) const { return marks_.contains(room_id); }

 private:
  // Keeps an event id among the ones looked at last (the oldest is forgotten once they are many).
  void remember(const std::string& event_id);
  // The events of a room first seen during a lag that it owes (see owed).
  std::vector<nlohmann::json> owed_by_new_room(const std::vector<store::TimelineEntry>& newest,
                                               std::optional<std::uint64_t> horizon) const;

  std::string own_user_id_;
  // Per room, the newest event looked at (nullopt: none yet).
  std::map<std::string, std::optional<std::string>> marks_;
  // The newest server time of the events looked at or started with.
  std::optional<std::uint64_t> horizon_;
  // The event ids looked at last, each kept once: a ring whose slots never move (its capacity is
  // reserved up front), and a set of views into it to look them up.
  std::vector<std::string> recent_order_;
  std::size_t oldest_ = 0;  // the slot to reuse next once the ring is full
  std::unordered_set<std::string_view> recent_;
};

}  // namespace matrix::push
