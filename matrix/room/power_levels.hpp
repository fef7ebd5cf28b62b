#pragma once
// A room's power levels: the "m.room.power_levels" content with the protocol's defaults filled
// in, and the room's privileged creators, who in newer room versions stand above every level.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "matrix/room/state.hpp"

namespace matrix::room {

// A user's power: a number, or unlimited for a privileged creator.
class PowerLevel {
 public:
  static PowerLevel unlimited() { return PowerLevel(); }
  explicit PowerLevel(std::int64_t value) : value_(value) {}

  bool is_unlimited() const { return !value_; }
  // The number, or nullopt when unlimited.
  std::optional<std::int64_t> value() const { return value_; }
  // Unlimited passes every requirement.
  bool at_least(std::int64_t required) const { return !value_ || *value_ >= required; }
  // The level as the page shows it: unlimited is written as 1000.
  std::int64_t shown() const { return value_.value_or(1000); }

  friend bool operator==(const PowerLevel&, const PowerLevel&) = default;
  // Unlimited is above every number.
  friend bool operator<(const PowerLevel& a, const PowerLevel& b) {
    if (!a.value_) return false;
    if (!b.value_) return true;
    return *a.value_ < *b.value_;
  }

 private:
  PowerLevel() = default;
  std::optional<std::int64_t> value_;
};

struct PowerLevels {
  std::map<std::string, std::int64_t, std::less<>> users;
  std::int64_t users_default = 0;
  std::map<std::string, std::int64_t, std::less<>> events;
  std::int64_t events_default = 0;
  std::int64_t state_default = 50;
  std::int64_t ban = 50;
  std::int64_t kick = 50;
  std::int64_t redact = 50;
  std::int64_t invite = 0;
  std::map<std::string, std::int64_t, std::less<>> notifications;  // "room" defaults to 50
  // The creators with unlimited power (room versions that have them); empty otherwise.
  std::set<std::string, std::less<>> privileged_creators;

  PowerLevel user_level(std::string_view user_id) const;
  // The level needed to send a state event / a message event of `type`.
  std::int64_t state_level(std::string_view type) const;
  std::int64_t message_level(std::string_view type) const;
  // The level needed for a notification of `key` ("room" for @room), nullopt for an unknown key.
  std::optional<std::int64_t> notification_level(std::string_view key) const;

  bool can_send_state(std::string_view user_id, std::string_view type) const;
  bool can_send_message(std::string_view user_id, std::string_view type) const;
  bool can_invite(std::string_view user_id) const;
  bool can_kick(std::string_view user_id) const;
  bool can_ban(std::string_view user_id) const;
  // Redacting other users' events needs both the level for sending "m.room.redaction" and "redact".
  bool can_redact_others(std::string_view user_id) const;

  friend bool operator==(const PowerLevels&, const PowerLevels&) = default;
};

// Room versions in which the creators (the sender of "m.room.create" and its
// "additional_creators") hold unlimited power.
bool has_privileged_creators(std::string_view room_version);

// The room's version from "m.room.create" ("1" when it names none).
std::string room_version(const RoomState& state);

// The power levels of the room. Without a power-levels event the protocol's defaults apply: the
// creator has 100, everyone else 0, and any state event needs 0.
PowerLevels power_levels(const RoomState& state);
// The same from the room's create and power-levels events as they are (either may be null).
PowerLevels power_levels(const nlohmann::json* create_event, const nlohmann::json* power_levels_event);

}  // namespace matrix::room
