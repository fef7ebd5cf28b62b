#pragma once
// A room's notification mode as the push rules express it. A room's own mode is a rule of its
// own: a "room" rule named after the room (notifying: all messages; silent: mentions and
// keywords only) or an "override" rule on its room id that stays silent (mute). Without one the
// room follows the account's defaults for its kind (one-to-one or group, encrypted or not).
// Changes are worked out here as the push-rule requests to send, in order; the caller sends them,
// stopping at the first failure, and applies each accepted one to its copy of the rules.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/push/rules.hpp"

namespace matrix::push {

enum class RoomMode { all_messages, mentions_and_keywords, mute };

// "all", "mentions", "mute".
const char* mode_word(RoomMode mode);
// The mode a word names, compared exactly (no trimming, case-sensitive); nullopt otherwise.
std::optional<RoomMode> mode_from_word(std::string_view word);

// The room's own mode, or nullopt when it follows the default.
std::optional<RoomMode> user_defined_mode(const Ruleset& rules, std::string_view room_id);

// The mode a room without its own mode gets. A room counts as one-to-one with fewer than three
// joined and invited members; the account's switch-off rule (".m.rule.master") mutes everything.
RoomMode default_mode(const Ruleset& rules, bool encrypted, bool one_to_one);

// One request to the push-rule endpoints, relative to /_matrix/client/v3/pushrules/.
struct PushRuleRequest {
  enum class Method { put, remove, enable };
  Method method = Method::put;
  RuleKind kind = RuleKind::room;
  std::string rule_id;
  // The body to send: {"actions", "conditions"?} for put, {"enabled": true} for enable, none for
  // remove.
  std::optional<nlohmann::json> body;

  // The path below /pushrules/ as separate segments (global, kind, rule id[, "enabled"]), so the
  // caller percent-encodes each one; a rule id is a room id and may hold any character.
  std::vector<std::string> path_segments() const;
  // "PUT" or "DELETE".
  const char* http_method() const;

  friend bool operator==(const PushRuleRequest&, const PushRuleRequest&) = default;
};

// Requests that give the room `mode` as its own: the new rule first (so the room is never left
// without a mode in between), then removal of the room's other rules.
std::vector<PushRuleRequest> set_room_mode_requests(const Ruleset& rules, std::string_view room_id, RoomMode mode);

// Requests that remove every rule of the room's own, so the default applies again. Empty when it
// has none.
std::vector<PushRuleRequest> remove_room_mode_requests(const Ruleset& rules, std::string_view room_id);

// Applies a request the server accepted to a local copy of the rules, as the server does: a new
// user rule goes before the other user rules of its kind (behind ".m.rule.master" for overrides).
void apply(Ruleset& rules, const PushRuleRequest& request);

}  // namespace matrix::push
