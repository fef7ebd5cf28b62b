#pragma once
// The pure part of applying a sync response to one room's record: the new record follows from the
// record before and what the response says of the room. No store is read or written here.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/push/rules.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/response.hpp"

namespace matrix::sync {

// Keeps the fields of the record that follow from a state event in step with it.
void note_state_event(store::RoomInfo& info, const nlohmann::json& event, std::string_view own_user_id);

// Whether an event can be a room's latest event in a room list (messages, encrypted messages,
// stickers, polls, calls; not edits, reactions, redactions or state).
bool is_preview_event(const nlohmann::json& event);

// Everything the response says of one room besides its room update (which may be absent).
struct RoomInput {
  const RoomUpdate* update = nullptr;
  // Timeline events not seen before, in order (the rest of the timeline was applied earlier).
  const std::vector<nlohmann::json>* new_events = nullptr;
  const std::vector<nlohmann::json>* account_data = nullptr;  // {"type", "content"} events
  const nlohmann::json* receipt = nullptr;                    // the m.receipt event
  // The account's push rules, which decide what counts as a notification and a mention; without
  // them only unread messages are counted.
  const push::Ruleset* push_rules = nullptr;
};

// The record after the response. `direct_rooms` is the account's m.direct set when it changed
// in this response (nullopt: unchanged).
store::RoomInfo next_room_record(const store::RoomInfo& before, bool known, const RoomInput& input,
                                 std::string_view own_user_id,
                                 const std::optional<std::set<std::string>>& direct_rooms);

// The room ids that the account's m.direct content names.
std::set<std::string> direct_room_ids(const nlohmann::json& content);

}  // namespace matrix::sync
