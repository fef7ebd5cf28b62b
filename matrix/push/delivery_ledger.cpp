/*
 * Tracks which room events have been looked at, so that events missed during a lag are found and
 * none still remembered is handed out twice. Three pieces of state work together: a mark per room
 * for its newest event, a bounded ring of recent event ids, and a horizon, the latest server time
 * seen. take_new updates them from live events. owed picks candidates from stored entries and
 * passes them through take_new as well. Both rely on events being ordered oldest first.
 */
#include "matrix/push/delivery_ledger.hpp"

#include <algorithm>

#include "matrix/core/json.hpp"

namespace matrix::push {

using nlohmann::json;

namespace {

std::optional<std::uint64_t> server_time(const json& event) {
  auto ts = event.find("origin_server_ts");
  // The sign is tested before the unsigned read, which would turn -1 into a huge time and push the
  // horizon far ahead.
  if (ts == event.end() || !ts->is_number_integer() || ts->get<std::int64_t>() < 0) return std::nullopt;
  return ts->get<std::uint64_t>();
}

bool is_own_join(const json& event, const std::string& own_user_id) {
  const std::string* type = core::string_at(event, "type");
  const std::string* key = core::string_at(event, "state_key");
  if (!type || *type != "m.room.member" || !key || *key != own_user_id) return false;
  const std::string* membership = core::string_at(core::object_at(event, "content"), "membership");
  return membership && *membership == "join";
}

}  // namespace

DeliveryLedger::DeliveryLedger(std::string own_user_id) : own_user_id_(std::move(own_user_id)) {
  // Room for the full ring is set aside at once, so adding ids does not move the strings already
  // in it.
  recent_order_.reserve(remembered_events);
}

void DeliveryLedger::start_room(const std::string& room_id, std::optional<std::string> newest_event,
                                std::uint64_t newest_ts) {
  // A room that is already followed keeps its mark; starting it again does not move it.
  marks_.try_emplace(room_id, std::move(newest_event));
  if (newest_ts > 0) horizon_ = std::max(horizon_.value_or(0), newest_ts);
}

void DeliveryLedger::remember(const std::string& event_id) {
  std::string* slot;
  if (recent_order_.size() < remembered_events) {
    slot = &recent_order_.emplace_back(event_id);
  } else {
    slot = &recent_order_[oldest_];
    // The old id has to leave recent_ while the slot still holds it. With three slots filled by a,
    // b and c and oldest_ at 0, d replaces a and oldest_ becomes 1, so b goes next.
    recent_.erase(*slot);
    *slot = event_id;
    oldest_ = (oldest_ + 1) % remembered_events;
  }
  recent_.insert(*slot);
}

// The returned pointers refer into events, so they are valid just as long as the caller keeps that
// vector unchanged. An empty batch returns before the room is entered in marks_.
std::vector<const json*> DeliveryLedger::take_new(const std::string& room_id, const std::vector<json>& events) {
  if (events.empty()) return {};
  auto mark = marks_.try_emplace(room_id).first;
  std::vector<const json*> out;
  out.reserve(events.size());
  const std::string* newest = nullptr;
  for (const json& e : events) {
    // An event without an id cannot be told apart: it is taken, and nothing is noted of it.
    const std::string* id = core::string_at(e, "event_id");
    if (id) {
      // Ids are remembered inside the loop, so a duplicate within one batch is dropped too. A
      // skipped event moves neither the horizon nor the mark.
      if (recent_.contains(*id)) continue;
      if (auto ts = server_time(e)) horizon_ = std::max(horizon_.value_or(0), *ts);
      remember(*id);
      newest = id;
    }
    out.push_back(&e);
  }
  // The room's mark moves once, to the newest event looked at.
  if (newest) mark->second = *newest;
  return out;
}

std::vector<json> DeliveryLedger::owed_by_new_room(const std::vector<store::TimelineEntry>& newest,
                                                   std::optional<std::uint64_t> horizon) const {
  // With no horizon, nothing has been dated yet, so there is no telling old history from missed
  // events.
  if (!horizon) return {};
  std::size_t from = 0;
  // Searches from the newest entry back, so the latest join counts. If there is none, from stays 0
  // and the time test alone decides.
  for (std::size_t i = newest.size(); i-- > 0;)
    if (newest[i].event && is_own_join(*newest[i].event, own_user_id_)) {
      from = i + 1;
      break;
    }
  std::vector<json> events;
  for (std::size_t i = from; i < newest.size(); ++i) {
    if (!newest[i].event) continue;
    auto ts = server_time(*newest[i].event);
    // An event at exactly the horizon is owed. With a horizon of 1000 and events at 950, 1000 and
    // 1200 after the join, the last two are returned; one without a usable time is left out.
    if (ts && *ts >= *horizon) events.push_back(*newest[i].event);
  }
  return events;
}

std::map<std::string, std::vector<json>> DeliveryLedger::owed(
    const std::map<std::string, std::vector<store::TimelineEntry>>& newest) {
  // Rooms first seen during the lag are judged against what was looked at before it, not against
  // what this catch-up looks at.
  const std::optional<std::uint64_t> before_lag = horizon_;
  std::map<std::string, std::vector<json>> out;
  for (const auto& [room_id, entries] : newest) {
    std::vector<json> events;
    auto mark = marks_.find(room_id);
    if (mark == marks_.end()) {
      events = owed_by_new_room(entries, before_lag);
      // From now on the room is followed like the others, from its newest entry.
      std::optional<std::string> newest_id;
      // Entries without an event or an id are passed over until one can serve as the mark.
      for (auto e = entries.rbegin(); e != entries.rend() && !newest_id; ++e)
        if (e->event)
          if (const std::string* id = core::string_at(*e->event, "event_id")) newest_id = *id;
      start_room(room_id, std::move(newest_id));
    } else {
      // Stays 0 when the room has no mark or the mark is not among the entries; the whole list is
      // then offered, and take_new drops what it remembers.
      std::size_t from = 0;
      if (mark->second)
        for (std::size_t i = entries.size(); i-- > 0;) {
          const std::string* id = entries[i].event ? core::string_at(*entries[i].event, "event_id") : nullptr;
          if (id && *id == *mark->second) {
            from = i + 1;
            break;
          }
        }
      for (std::size_t i = from; i < entries.size(); ++i)
        if (entries[i].event) events.push_back(*entries[i].event);
    }
    auto taken = take_new(room_id, events);
    // Leaves rooms that are owed nothing out of the result.
    if (taken.empty()) continue;
    std::vector<json>& owed_events = out[room_id];
    owed_events.reserve(taken.size());
    // Copied, because taken points into events, which ends with this turn of the loop.
    for (const json* e : taken) owed_events.push_back(*e);
  }
  return out;
}

}  // namespace matrix::push
