#pragma once
// The event a room list previews: the newest event a person would call a message (messages,
// stickers, polls, calls, live-location shares, and encrypted events still waiting for their
// key), with its latest edit applied. Reactions, edits, redactions and other state are passed
// over; a message that was redacted stays, marked as such. The sender's profile comes from the
// room's member state as it is stored, so building a preview never waits for the network.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/room/members.hpp"
#include "matrix/room/state.hpp"

namespace matrix::room {

struct LatestEvent {
  // The event as received, its "content" replaced by the latest edit's "m.new_content".
  nlohmann::json event;
  std::string event_id;
  std::string sender;
  std::uint64_t ts = 0;  // origin_server_ts
  bool is_own = false;
  bool edited = false;
  bool redacted = false;
  std::optional<Member> sender_profile;

  friend bool operator==(const LatestEvent&, const LatestEvent&) = default;
};

void to_json(nlohmann::json& j, const LatestEvent& e);
void from_json(const nlohmann::json& j, LatestEvent& e);

// Whether the event's type can be a room's latest event (before edits and redactions are looked
// at); a reaction sent encrypted cannot.
bool can_be_latest_event(const nlohmann::json& event);

// The latest event among `events` (oldest first, decrypted where possible); nullopt when none
// of them qualifies.
std::optional<LatestEvent> latest_event(const std::vector<nlohmann::json>& events, const RoomState& state,
                                        std::string_view own_user_id);

// For a room the user is invited to: who invited them and when, from the invite's own member event.
struct LatestInvite {
  std::optional<std::string> inviter;
  std::uint64_t ts = 0;  // 0 when the invite does not say

  friend bool operator==(const LatestInvite&, const LatestInvite&) = default;
};
std::optional<LatestInvite> latest_invite(const RoomState& invite_state, std::string_view own_user_id);

// The event id a redaction removes ("redacts" at the top, or in the content from room version 11).
std::optional<std::string> redacted_event_id(const nlohmann::json& redaction);
// The event id an edit replaces, when `event` is an edit ("m.replace" relation).
std::optional<std::string> replaced_event_id(const nlohmann::json& event);

}  // namespace matrix::room
