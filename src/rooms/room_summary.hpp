#pragma once
// The record one row of the page's room list is drawn from, built from the room's cached record
// alone: nothing here waits for the network, so a slow server or a missing profile never holds up
// the list (what is not known yet shows its fallback, and the room's next change brings the rest).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/push/rules.hpp"
#include "matrix/store/state_store.hpp"

namespace velto {

struct RoomSummary {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;  // a media key
  bool is_dm = false;
  bool is_invite = false;
  bool is_space = false;
  bool encrypted = false;
  std::uint64_t unread = 0;
  std::uint64_t unread_messages = 0;
  std::uint64_t mentions = 0;
  bool marked_unread = false;
  bool favourite = false;
  bool low_priority = false;
  std::optional<std::string> mode;  // "all", "mentions", "mute"; none: the account default
  bool has_call = false;
  std::vector<std::string> spaces;
  std::optional<std::string> topic;
  std::optional<std::string> preview;
  std::uint64_t ts = 0;
};

// What a summary needs besides the room's record.
struct SummarySources {
  std::string own_user_id;
  // The top-level spaces containing a room.
  std::function<std::set<std::string>(std::string_view room_id)> top_level_spaces;
  // The account's push rules, which hold the rooms' own notification modes.
  matrix::push::Ruleset push_rules;
};

RoomSummary build_room_summary(const matrix::store::RoomInfo& room, const SummarySources& sources);

// The 19 keys in their fixed order; absent values are null.
nlohmann::ordered_json room_summary_json(const RoomSummary& summary);

// The summary as the JSON text `room_summary_json` dumps to, and where in it the keys lie that a
// room whose record has not changed may still show anew: "mode" and "spaces" (with "hasCall"
// between them), which follow from the push rules and the space graph.
struct RoomSummaryText {
  std::string text;
  std::uint32_t outside_from = 0, outside_to = 0;
};
RoomSummaryText room_summary_text(const RoomSummary& summary);

// The text of those keys for `room` now, as it stands in `room_summary_text` between outside_from
// and outside_to.
std::string summary_outside_text(const matrix::store::RoomInfo& room, const SummarySources& sources);

// The one-line text of a message-like event as sync delivered it: its timeline item content's
// preview text (none for what a preview does not show).
std::optional<std::string> event_preview_text(const nlohmann::json& event);

// The preview line and its time, from the room's latest event.
std::pair<std::optional<std::string>, std::uint64_t> room_preview(const matrix::store::RoomInfo& room,
                                                                  std::string_view own_user_id, bool is_dm);

}  // namespace velto
