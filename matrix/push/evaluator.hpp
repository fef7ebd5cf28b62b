#pragma once
// Deciding what an event does by the account's push rules: the first enabled rule, in the order
// override, content, room, sender, underride, whose conditions all hold gives the actions.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/push/rules.hpp"
#include "matrix/room/power_levels.hpp"

namespace matrix::push {

// The effect of a rule's actions. "notify" (and the old "coalesce") notifies; "dont_notify"
// and an empty list do not; the "highlight" tweak without a value means true.
struct Actions {
  bool notify = false;
  bool highlight = false;
  std::optional<std::string> sound;

  friend bool operator==(const Actions&, const Actions&) = default;
};
Actions actions_of(const nlohmann::json& actions);

// What a rule's conditions are checked against besides the event itself.
struct PushContext {
  std::string room_id;  // for rules on "room_id" when the event does not carry it (sync events)
  std::string own_user_id;
  std::optional<std::string> own_display_name;
  std::uint64_t member_count = 0;  // joined members
  // Levels for "sender_notification_permission"; without them that condition never holds.
  const room::PowerLevels* power_levels = nullptr;
};

struct Evaluation {
  const PushRule* rule = nullptr;  // the rule that matched; nullptr when none did
  Actions actions;                 // what it asks for (nothing when no rule matched)
};

// The rule that decides `event` (a client-format event, decrypted when it was encrypted).
Evaluation evaluate(const Ruleset& rules, const nlohmann::json& event, const PushContext& context);

// One condition against one event.
bool condition_holds(const Condition& condition, const nlohmann::json& event, const PushContext& context);

// The parts of a dotted key: "content.m\.mentions.user_ids" -> content, m.mentions, user_ids.
std::vector<std::string> split_key(std::string_view key);

}  // namespace matrix::push
