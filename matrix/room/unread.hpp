#pragma once
// Unread, notification and mention counts of a room, counted on the client from the events after
// the user's own read position, so that encrypted rooms count as well as plain ones. The read
// position is the newest of the user's read receipts and the user's own latest event (sending
// into a room reads it).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/push/evaluator.hpp"
#include "matrix/push/rules.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/state.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix::room {

struct UnreadCounts {
  std::uint64_t messages = 0;       // events a person would call a new message
  std::uint64_t notifications = 0;  // events the push rules notify for
  std::uint64_t mentions = 0;       // of those, the ones they highlight

  friend bool operator==(const UnreadCounts&, const UnreadCounts&) = default;
};

// What the push rules of a room are checked against: its id, the user's display name in it, its
// joined member count, and its power levels (`levels` must outlive the context).
push::PushContext push_context(const RoomState& state, const store::RoomInfo& info, std::string_view own_user_id,
                               const PowerLevels& levels);

// The event the user's own receipts ("m.read" or "m.read.private", unthreaded or on the main
// timeline) point at, the newest by its place in `events` (oldest first). When none of them
// points into `events`, the newest receipt by time, which then lies before them all.
std::optional<std::string> own_read_receipt(const std::vector<store::Receipt>& receipts,
                                            const std::vector<nlohmann::json>& events, std::string_view own_user_id);

// Whether an event from someone else counts as an unread message: a message, sticker, poll,
// call or encrypted event that is no edit and was not redacted.
bool counts_as_unread(const nlohmann::json& event);

// Counts over `events` (oldest first, decrypted where possible) after `read_up_to` and after the
// user's own latest event. When the read position is not among the events, they all lie after it.
UnreadCounts unread_counts(const std::vector<nlohmann::json>& events, const std::optional<std::string>& read_up_to,
                           const push::Ruleset& rules, const push::PushContext& context);

}  // namespace matrix::room
