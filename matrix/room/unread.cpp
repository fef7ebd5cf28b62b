/*
 * Works out how far the user has read in a room and tallies what came after. own_read_receipt
 * yields an event id in the form unread_counts takes as its read position, and push_context
 * gathers the room facts the push rules are evaluated with. Nothing is kept between calls, and the
 * order of `events` decides what is newer.
 */
#include "matrix/room/unread.hpp"

#include <set>

#include "matrix/room/latest_event.hpp"
#include "matrix/room/members.hpp"
#include "matrix/room/state.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

bool is_read_receipt(const store::Receipt& r, std::string_view own_user_id) {
  return r.user_id == own_user_id && (r.receipt_type == "m.read" || r.receipt_type == "m.read.private") &&
         (!r.thread_id || *r.thread_id == "main");
}

// Sees only the marker on the event itself; a redaction that is a separate event is matched by
// unread_counts.
bool is_redacted(const json& event) {
  auto u = event.find("unsigned");
  return u != event.end() && u->is_object() && u->contains("redacted_because");
}

}  // namespace

push::PushContext push_context(const RoomState& state, const store::RoomInfo& info, std::string_view own_user_id,
                               const PowerLevels& levels) {
  push::PushContext context;
  context.room_id = info.room_id;
  context.own_user_id = std::string(own_user_id);
  if (auto own = member(state, own_user_id)) context.own_display_name = own->display_name;
  context.member_count = member_counts(state, info).joined;
  context.power_levels = &levels;
  return context;
}

std::optional<std::string> own_read_receipt(const std::vector<store::Receipt>& receipts, const std::vector<json>& events,
                                            std::string_view own_user_id) {
  std::optional<std::size_t> best_position;
  std::optional<std::string> best_id;
  const store::Receipt* newest_by_time = nullptr;
  for (const store::Receipt& r : receipts) {
    if (!is_read_receipt(r, own_user_id)) continue;
    // A missing timestamp ranks as 0, and on a tie the earlier receipt in the list stays.
    if (!newest_by_time || r.ts.value_or(0) > newest_by_time->ts.value_or(0)) newest_by_time = &r;
    for (std::size_t i = events.size(); i-- > 0;) {
      const std::string* id = string_field(&events[i], "event_id");
      if (!id || *id != r.event_id) continue;
      // Place beats time: a receipt at index 1 stamped 100 wins over one at index 0 stamped 300.
      if (!best_position || i > *best_position) {
        best_position = i;
        best_id = r.event_id;
      }
      break;
    }
  }
  if (best_id) return best_id;
  if (newest_by_time) return newest_by_time->event_id;
  return std::nullopt;
}

// The sender is not checked here; unread_counts keeps the user's own events out by where it
// starts.
bool counts_as_unread(const json& event) {
  const std::string* type = string_field(&event, "type");
  if (!type) return false;
  if (*type == "m.beacon_info" || *type == "org.matrix.msc3672.beacon_info") return false;
  return can_be_latest_event(event) && !replaced_event_id(event) && !is_redacted(event);
}

UnreadCounts unread_counts(const std::vector<json>& events, const std::optional<std::string>& read_up_to,
                           const push::Ruleset& rules, const push::PushContext& context) {
  std::size_t start = 0;
  for (std::size_t i = events.size(); i-- > 0;) {
    const std::string* id = string_field(&events[i], "event_id");
    const std::string* sender = string_field(&events[i], "sender");
    // Scanning from the end stops at the later of the two positions, so no event from `start` on
    // is the user's own. Without a match `start` stays 0.
    if ((read_up_to && id && *id == *read_up_to) || (sender && *sender == context.own_user_id)) {
      start = i + 1;
      break;
    }
  }
  // Collected in a pass of its own, because the counting loop reaches a message before the
  // redaction that follows it.
  std::set<std::string, std::less<>> redacted_later;
  for (std::size_t i = start; i < events.size(); ++i) {
    const std::string* type = string_field(&events[i], "type");
    if (type && *type == "m.room.redaction")
      if (auto target = redacted_event_id(events[i])) redacted_later.insert(std::move(*target));
  }
  UnreadCounts counts;
  for (std::size_t i = start; i < events.size(); ++i) {
    const json& e = events[i];
    // What was taken back neither counts nor notifies.
    const std::string* id = string_field(&e, "event_id");
    if (is_redacted(e) || (id && redacted_later.contains(*id))) continue;
    if (counts_as_unread(e)) ++counts.messages;
    // Evaluated even for events that are no unread message, so the two counts are independent. A
    // highlight without notify adds nothing, which keeps mentions within notifications.
    const push::Actions actions = push::evaluate(rules, e, context).actions;
    if (!actions.notify) continue;
    ++counts.notifications;
    if (actions.highlight) ++counts.mentions;
  }
  return counts;
}

}  // namespace matrix::room
