#pragma once
// The account's push rules ("m.push_rules" account data) as a typed rule set, and the rule set a
// server starts every account with, used while the account data has not arrived.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace matrix::push {

// The five kinds, in the order they are evaluated.
enum class RuleKind { override_rule, content, room, sender, underride };
inline constexpr RuleKind all_rule_kinds[] = {RuleKind::override_rule, RuleKind::content, RuleKind::room,
                                              RuleKind::sender, RuleKind::underride};

// "override", "content", "room", "sender", "underride": the names the account data and the
// push-rule endpoints use.
const char* to_string(RuleKind kind);
std::optional<RuleKind> rule_kind_from_string(std::string_view name);

// A dotted path into the event ("content.body"); "\." is a literal dot and "\\" a backslash.
struct EventMatch {
  std::string key;
  std::string pattern;
};
struct EventPropertyIs {
  std::string key;
  nlohmann::json value;  // a string, an integer, a boolean or null
};
struct EventPropertyContains {
  std::string key;
  nlohmann::json value;
};
struct ContainsDisplayName {};
struct RoomMemberCount {
  std::string is;  // "2", "==2", "<2", ">2", "<=2", ">=2"
};
struct SenderNotificationPermission {
  std::string key;  // a key of the power levels' "notifications", such as "room"
};
// A condition this client does not know or could not read: it never matches, so the rule that
// holds it never fires.
struct UnknownCondition {
  nlohmann::json raw;
};

using Condition = std::variant<EventMatch, EventPropertyIs, EventPropertyContains, ContainsDisplayName,
                               RoomMemberCount, SenderNotificationPermission, UnknownCondition>;

struct PushRule {
  std::string rule_id;
  bool is_default = false;  // a rule of the server (ids beginning with ".")
  bool enabled = true;
  nlohmann::json actions = nlohmann::json::array();  // kept as sent; read through actions_of()
  std::vector<Condition> conditions;                 // override and underride rules
  std::optional<std::string> pattern;                // content rules
};

struct Ruleset {
  std::vector<PushRule> override_rules, content, room, sender, underride;

  std::vector<PushRule>& rules(RuleKind kind);
  const std::vector<PushRule>& rules(RuleKind kind) const;
  const PushRule* find(RuleKind kind, std::string_view rule_id) const;
};

// The rule set in the "m.push_rules" content (its "global" scope). Absent content, or content
// without a "global" object, gives the server defaults; single rules that cannot be read
// (no rule id, a content rule without a pattern) are left out.
Ruleset ruleset_from_account_data(const std::optional<nlohmann::json>& content, std::string_view own_user_id);

// The defaults every account starts with, for `own_user_id` (whose localpart the
// ".m.rule.contains_user_name" content rule looks for).
Ruleset server_default_ruleset(std::string_view own_user_id);

// One condition from its JSON form; what cannot be read becomes an UnknownCondition.
Condition condition_from_json(const nlohmann::json& condition);

// The JSON forms the account data and the push-rule endpoints use.
nlohmann::json to_json(const Condition& condition);
nlohmann::json to_json(const PushRule& rule);
nlohmann::json to_json(const Ruleset& ruleset);  // {"global": {...}}

}  // namespace matrix::push
