/*
 * Converts the account's push rules between JSON and the typed rule set, and builds the default
 * set. Reading goes from ruleset_from_account_data through rule_from_json to condition_from_json;
 * the to_json overloads nest the same way in reverse. Damage at the top falls back to the
 * defaults, while below that an unreadable rule is dropped or an unreadable condition kept as an
 * UnknownCondition. List order is preserved throughout, because the first matching rule decides.
 */
#include "matrix/push/rules.hpp"

#include "matrix/core/json.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

}  // namespace

// A branch returns only when it has everything it needs; otherwise control falls to the last line.
// An "event_match" without a pattern thus becomes an UnknownCondition holding the whole JSON,
// which to_json can write back unchanged.
Condition condition_from_json(const json& c) {
  const auto kind = core::get_string(c, "kind");
  if (!kind) return UnknownCondition{c};
  if (*kind == "event_match") {
    auto key = core::get_string(c, "key");
    auto pattern = core::get_string(c, "pattern");
    if (key && pattern) return EventMatch{*key, *pattern};
  } else if (*kind == "event_property_is" || *kind == "event_property_contains") {
    auto key = core::get_string(c, "key");
    // Compared with end() so that a missing value is told apart from an explicit null, which is a
    // value a condition may ask for.
    auto value = c.find("value");
    // Only scalar values can be compared; floats are not canonical JSON and never match.
    if (key && value != c.end() && (value->is_string() || value->is_number_integer() || value->is_boolean() ||
                                    value->is_null())) {
      if (*kind == "event_property_is") return EventPropertyIs{*key, *value};
      return EventPropertyContains{*key, *value};
    }
  } else if (*kind == "contains_display_name") {
    return ContainsDisplayName{};
  } else if (*kind == "room_member_count") {
    if (auto is = core::get_string(c, "is")) return RoomMemberCount{*is};
  } else if (*kind == "sender_notification_permission") {
    if (auto key = core::get_string(c, "key")) return SenderNotificationPermission{*key};
  }
  return UnknownCondition{c};
}

namespace {

// Returns nullopt for a rule that must be left out; the caller skips it and goes on with the rest
// of the list.
std::optional<PushRule> rule_from_json(const json& r, RuleKind kind) {
  auto id = core::get_string(r, "rule_id");
  if (!id || id->empty()) return std::nullopt;
  PushRule rule;
  rule.rule_id = *id;
  rule.is_default = core::get_bool(r, "default").value_or(false);
  // A rule that gives no flag counts as switched on.
  rule.enabled = core::get_bool(r, "enabled").value_or(true);
  // Without a readable list the actions stay an empty array: the rule can still match and end the
  // search, but it does not notify.
  if (auto a = r.find("actions"); a != r.end() && a->is_array()) rule.actions = *a;
  if (kind == RuleKind::content) {
    rule.pattern = core::get_string(r, "pattern");
    // A content rule has no conditions in which an UnknownCondition could hold it back, so one
    // without its pattern is dropped altogether.
    if (!rule.pattern) return std::nullopt;
  }
  if (kind == RuleKind::override_rule || kind == RuleKind::underride) {
    // A missing list leaves the conditions empty, and a rule without conditions matches every
    // event. ".m.rule.master" depends on this, so absence must not be treated like an unreadable
    // list.
    if (auto cs = r.find("conditions"); cs != r.end()) {
      // Conditions that are not a list cannot be trusted to describe the rule: never fire it.
      if (!cs->is_array()) rule.conditions.push_back(UnknownCondition{*cs});
      else
        for (const json& c : *cs) rule.conditions.push_back(condition_from_json(c));
    }
  }
  return rule;
}

// For "ring" without highlight the result is ["notify", {"set_tweak": "sound", "value": "ring"}].
// Highlight adds a second tweak with no value, which means true.
json notify_with_sound(const char* sound, bool highlight) {
  json actions = json::array({"notify", {{"set_tweak", "sound"}, {"value", sound}}});
  if (highlight) actions.push_back({{"set_tweak", "highlight"}});
  return actions;
}

json notify_and_highlight() { return json::array({"notify", {{"set_tweak", "highlight"}}}); }

PushRule default_rule(std::string id, std::vector<Condition> conditions, json actions, bool enabled = true) {
  PushRule r;
  r.rule_id = std::move(id);
  r.is_default = true;
  r.enabled = enabled;
  r.conditions = std::move(conditions);
  r.actions = std::move(actions);
  return r;
}

EventMatch type_is(std::string type) { return {"type", std::move(type)}; }

}  // namespace

const char* to_string(RuleKind kind) {
  switch (kind) {
    case RuleKind::override_rule: return "override";
    case RuleKind::content: return "content";
    case RuleKind::room: return "room";
    case RuleKind::sender: return "sender";
    case RuleKind::underride: return "underride";
  }
  // Reached only by a value outside the enum. Ruleset::rules falls back to the overrides as well,
  // so name and list still agree.
  return "override";
}

// Searches the names to_string gives, so the spelling is kept in one place and the two directions
// cannot drift apart.
std::optional<RuleKind> rule_kind_from_string(std::string_view name) {
  for (RuleKind k : all_rule_kinds)
    if (name == to_string(k)) return k;
  return std::nullopt;
}

// Gives the list itself, not a copy, so callers can add rules through it.
std::vector<PushRule>& Ruleset::rules(RuleKind kind) {
  switch (kind) {
    case RuleKind::override_rule: return override_rules;
    case RuleKind::content: return content;
    case RuleKind::room: return room;
    case RuleKind::sender: return sender;
    case RuleKind::underride: return underride;
  }
  return override_rules;
}

// The cast only lets both overloads share one switch: the other overload picks a member without
// writing, and the result is const again on return.
const std::vector<PushRule>& Ruleset::rules(RuleKind kind) const { return const_cast<Ruleset*>(this)->rules(kind); }

// The pointer leads into the rule list and goes stale when that list grows or is rearranged. Null
// means no such rule; with duplicate ids the first one is found.
const PushRule* Ruleset::find(RuleKind kind, std::string_view rule_id) const {
  for (const PushRule& r : rules(kind))
    if (r.rule_id == rule_id) return &r;
  return nullptr;
}

Ruleset ruleset_from_account_data(const std::optional<json>& content, std::string_view own_user_id) {
  if (!content || !content->is_object()) return server_default_ruleset(own_user_id);
  auto global = content->find("global");
  // Only a missing or malformed "global" brings in the defaults. An empty "global" object is taken
  // as it stands and gives a set with no rules.
  if (global == content->end() || !global->is_object()) return server_default_ruleset(own_user_id);
  Ruleset set;
  for (RuleKind kind : all_rule_kinds) {
    auto list = global->find(to_string(kind));
    if (list == global->end() || !list->is_array()) continue;
    for (const json& r : *list)
      if (auto rule = rule_from_json(r, kind)) set.rules(kind).push_back(std::move(*rule));
  }
  return set;
}

Ruleset server_default_ruleset(std::string_view own_user_id) {
  Ruleset set;
  const std::string user(own_user_id);
  std::string localpart = user;
  // Cuts at the first colon and then drops the leading sign: "@alice:example.org" becomes
  // "@alice", then "alice". An id without a colon keeps its whole text apart from the sign.
  if (auto colon = localpart.find(':'); colon != std::string::npos) localpart.resize(colon);
  if (!localpart.empty() && localpart.front() == '@') localpart.erase(0, 1);

  // The order carries meaning. The master rule stands first so that, once enabled, it silences
  // everything after it, and notices are suppressed before the mention rules can notify for them.
  auto& o = set.override_rules;
  o.push_back(default_rule(".m.rule.master", {}, json::array(), /*enabled=*/false));
  o.push_back(default_rule(".m.rule.suppress_notices", {EventMatch{"content.msgtype", "m.notice"}}, json::array()));
  o.push_back(default_rule(".m.rule.invite_for_me",
                           {type_is("m.room.member"), EventMatch{"content.membership", "invite"},
                            EventMatch{"state_key", user}},
                           notify_with_sound("default", false)));
  // Silences every membership event, so the invite rule has to come before it or the user's own
  // invites would go unnoticed.
  o.push_back(default_rule(".m.rule.member_event", {type_is("m.room.member")}, json::array()));
  // The doubled backslash puts "\." into the key, so the path reads as content, then "m.mentions",
  // then user_ids, and not as four steps.
  o.push_back(default_rule(".m.rule.is_user_mention",
                           {EventPropertyContains{"content.m\\.mentions.user_ids", user}},
                           notify_with_sound("default", true)));
  o.push_back(default_rule(".m.rule.contains_display_name", {ContainsDisplayName{}}, notify_with_sound("default", true)));
  o.push_back(default_rule(".m.rule.is_room_mention",
                           {EventPropertyIs{"content.m\\.mentions.room", true}, SenderNotificationPermission{"room"}},
                           notify_and_highlight()));
  o.push_back(default_rule(".m.rule.roomnotif",
                           {SenderNotificationPermission{"room"}, EventMatch{"content.body", "@room"}},
                           notify_and_highlight()));
  o.push_back(default_rule(".m.rule.tombstone", {type_is("m.room.tombstone"), EventMatch{"state_key", ""}},
                           notify_and_highlight()));
  o.push_back(default_rule(".m.rule.reaction", {type_is("m.reaction")}, json::array()));
  o.push_back(default_rule(".m.rule.room.server_acl", {type_is("m.room.server_acl"), EventMatch{"state_key", ""}},
                           json::array()));
  o.push_back(default_rule(".m.rule.suppress_edits",
                           {EventPropertyIs{"content.m\\.relates_to.rel_type", "m.replace"}}, json::array()));

  // Filled in by hand because default_rule takes conditions, while a content rule is described by
  // its pattern.
  PushRule user_name;
  user_name.rule_id = ".m.rule.contains_user_name";
  user_name.is_default = true;
  user_name.pattern = localpart;
  user_name.actions = notify_with_sound("default", true);
  set.content.push_back(std::move(user_name));

  // The two-member rules must precede the general ones, which match the same event types. An
  // encrypted event in a room of two plays a sound; in a room of five it falls through to
  // ".m.rule.encrypted" and notifies without one.
  auto& u = set.underride;
  u.push_back(default_rule(".m.rule.call", {type_is("m.call.invite")}, notify_with_sound("ring", false)));
  u.push_back(default_rule(".m.rule.encrypted_room_one_to_one", {RoomMemberCount{"2"}, type_is("m.room.encrypted")},
                           notify_with_sound("default", false)));
  u.push_back(default_rule(".m.rule.room_one_to_one", {RoomMemberCount{"2"}, type_is("m.room.message")},
                           notify_with_sound("default", false)));
  u.push_back(default_rule(".m.rule.message", {type_is("m.room.message")}, json::array({"notify"})));
  u.push_back(default_rule(".m.rule.encrypted", {type_is("m.room.encrypted")}, json::array({"notify"})));
  return set;
}

json to_json(const Condition& condition) {
  return std::visit(
      [](const auto& c) -> json {
        using T = std::decay_t<decltype(c)>;
        // The branches must be chosen at compile time, since each names members the other types
        // lack. The last one serves UnknownCondition and returns its JSON as it was read.
        if constexpr (std::is_same_v<T, EventMatch>)
          return {{"kind", "event_match"}, {"key", c.key}, {"pattern", c.pattern}};
        else if constexpr (std::is_same_v<T, EventPropertyIs>)
          return {{"kind", "event_property_is"}, {"key", c.key}, {"value", c.value}};
        else if constexpr (std::is_same_v<T, EventPropertyContains>)
          return {{"kind", "event_property_contains"}, {"key", c.key}, {"value", c.value}};
        else if constexpr (std::is_same_v<T, ContainsDisplayName>)
          return {{"kind", "contains_display_name"}};
        else if constexpr (std::is_same_v<T, RoomMemberCount>)
          return {{"kind", "room_member_count"}, {"is", c.is}};
        else if constexpr (std::is_same_v<T, SenderNotificationPermission>)
          return {{"kind", "sender_notification_permission"}, {"key", c.key}};
        else
          return c.raw;
      },
      condition);
}

// Pattern and conditions are written only when there are some. An empty condition list is left out
// and reads back as empty, so the rule keeps its meaning.
json to_json(const PushRule& rule) {
  json j = {{"rule_id", rule.rule_id}, {"default", rule.is_default}, {"enabled", rule.enabled}, {"actions", rule.actions}};
  if (rule.pattern) j["pattern"] = *rule.pattern;
  if (!rule.conditions.empty()) {
    json cs = json::array();
    for (const Condition& c : rule.conditions) cs.push_back(to_json(c));
    j["conditions"] = std::move(cs);
  }
  return j;
}

// Every kind gets a list, even an empty one, so the output has all five keys whatever the set
// holds.
json to_json(const Ruleset& ruleset) {
  json global = json::object();
  for (RuleKind kind : all_rule_kinds) {
    json list = json::array();
    for (const PushRule& r : ruleset.rules(kind)) list.push_back(to_json(r));
    global[to_string(kind)] = std::move(list);
  }
  return {{"global", std::move(global)}};
}

}  // namespace matrix::push
