#pragma once
// One sliding-sync response in typed form, and what applying it changed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/core/error.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/room_cache.hpp"

namespace matrix::sync {

// The server answered with something that is not a sliding-sync response. Nothing was applied.
class MalformedResponse : public matrix::Error {
 public:
  explicit MalformedResponse(const std::string& what)
      : matrix::Error(Kind::protocol, "the server sent a malformed sync response: " + what) {}
};

struct RoomUpdate {
  std::string room_id;
  std::optional<std::string> name;
  // Absent: unchanged. Present and empty: the avatar was removed.
  std::optional<std::optional<std::string>> avatar;
  std::optional<bool> initial;
  std::optional<bool> is_dm;
  std::optional<std::vector<nlohmann::json>> invite_state;  // present only for an invite
  std::vector<nlohmann::json> required_state;
  std::vector<nlohmann::json> timeline;
  std::optional<std::string> prev_batch;
  bool limited = false;
  std::optional<std::uint64_t> joined_count, invited_count, notification_count, highlight_count, num_live,
      bump_stamp;
  std::optional<std::vector<store::Hero>> heroes;
};

struct DeviceLists {
  std::vector<std::string> changed;
  std::vector<std::string> left;
};

struct SyncResponse {
  std::string pos;
  std::map<std::string, std::uint64_t> list_counts;
  std::vector<RoomUpdate> rooms;
  // to_device extension
  std::optional<std::string> to_device_next_batch;
  std::vector<nlohmann::json> to_device_events;
  // e2ee extension
  DeviceLists device_lists;
  std::optional<std::map<std::string, std::uint64_t>> one_time_key_counts;
  std::optional<std::vector<std::string>> unused_fallback_key_types;
  // account_data extension: events of the form {"type", "content"}
  std::vector<nlohmann::json> global_account_data;
  std::map<std::string, std::vector<nlohmann::json>> room_account_data;
  // receipts and typing extensions: one m.receipt / m.typing event per room
  std::map<std::string, nlohmann::json> receipts;
  std::map<std::string, nlohmann::json> typing;
};

// Events nested deeper than this are dropped: no real event comes near it, and one that does was
// cut short by the network parse (core::max_network_json_depth), so it is not the sender's event.
inline constexpr std::size_t max_event_depth = 64;

// Checks and reads a response body (taken by value: its events are moved, not copied). Throws MalformedResponse when its shape is wrong; single
// events that are not JSON objects, or nest deeper than max_event_depth, are dropped rather than
// failing the whole response, so one hostile event cannot stop sync.
SyncResponse parse_sync_response(nlohmann::json body);

// What one applied response changed: rooms for the room list, new timeline events for the
// timelines and notifications, and the encryption data the crypto machine consumes.
struct SyncChanges {
  std::string pos;
  // A change the client made itself once the server accepted it (SyncService::record_local),
  // not a response: it carries room records only.
  bool local = false;
  std::set<std::string> rooms;  // every room whose record, state, timeline, account data, receipts,
                                // typing or counts changed
  // Per room, the timeline events not seen before, in order: what live timelines append.
  std::map<std::string, std::vector<nlohmann::json>> timeline;
  // Rooms the server sent afresh ("initial"): their timeline is the room's recent history as a
  // whole, not what happened since the last response.
  std::set<std::string> initial_rooms;
  // Rooms whose record changed, with why: what a room list re-reads. (A room new to the
  // client carries every reason.)
  std::map<std::string, RoomChanges> room_changes;
  std::set<std::string> receipts;  // rooms with new receipts
  std::set<std::string> typing;    // rooms whose typing users changed
  std::vector<std::string> account_data;  // global account data types that changed
  std::vector<nlohmann::json> to_device;
  DeviceLists device_lists;
  std::optional<std::map<std::string, std::uint64_t>> one_time_key_counts;
  std::optional<std::vector<std::string>> unused_fallback_key_types;
};

}  // namespace matrix::sync
