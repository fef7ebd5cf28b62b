/*
 * Translates between a room's notification mode and the push rules that express it. A room rule
 * that notifies means all messages, a silent one means mentions only, and a silent override rule
 * means mute. Reading a mode looks at the rules directly; changing one yields a list of requests
 * and leaves the ruleset as it is, and `apply` carries out such a request on a local ruleset. The
 * requests are meant to be taken in list order.
 */
#include "matrix/push/room_mode.hpp"

#include <algorithm>

#include "matrix/core/json.hpp"
#include "matrix/push/evaluator.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

// A user rule that concerns exactly this room: named after it, or with the room id as its only
// condition (the form other clients write for a muted room).
bool is_rule_of_room(const PushRule& rule, std::string_view room_id) {
  // Default rules never count as the room's own, so no removal is ever generated for one.
  if (rule.is_default) return false;
  if (rule.rule_id == room_id) return true;
  // A rule with a further condition, say on the sender, covers only part of the room's events and
  // is left alone.
  if (rule.conditions.size() != 1) return false;
  const auto* match = std::get_if<EventMatch>(&rule.conditions.front());
  return match && match->key == "room_id" && match->pattern == room_id;
}

constexpr RuleKind room_rule_kinds[] = {RuleKind::override_rule, RuleKind::room, RuleKind::underride};

PushRuleRequest removal(RuleKind kind, const std::string& rule_id) {
  return {PushRuleRequest::Method::remove, kind, rule_id, std::nullopt};
}

// Removals of the room's rules, leaving out the one just written (kind `keep_kind`, id room_id).
void add_removals(std::vector<PushRuleRequest>& out, const Ruleset& rules, std::string_view room_id,
                  std::optional<RuleKind> keep_kind) {
  // Going from mute to all messages, `keep_kind` is the room kind: the override rule goes and the
  // new room rule stays. An override under another id that matches only this room goes even when
  // muting. Without a `keep_kind` nothing is spared.
  for (RuleKind kind : room_rule_kinds)
    for (const PushRule& rule : rules.rules(kind)) {
      if (!is_rule_of_room(rule, room_id)) continue;
      if (keep_kind == kind && rule.rule_id == room_id) continue;
      out.push_back(removal(kind, rule.rule_id));
    }
}

PushRule rule_from_put(const PushRuleRequest& request) {
  PushRule rule;
  rule.rule_id = request.rule_id;
  if (!request.body) return rule;
  if (auto a = request.body->find("actions"); a != request.body->end()) rule.actions = *a;
  if (auto p = request.body->find("pattern"); p != request.body->end() && p->is_string()) rule.pattern = p->get<std::string>();
  if (auto cs = request.body->find("conditions"); cs != request.body->end() && cs->is_array()) {
    for (const json& c : *cs) rule.conditions.push_back(condition_from_json(c));
  }
  return rule;
}

}  // namespace

const char* mode_word(RoomMode mode) {
  switch (mode) {
    case RoomMode::all_messages: return "all";
    case RoomMode::mentions_and_keywords: return "mentions";
    case RoomMode::mute: return "mute";
  }
  return "all";
}

// Compares against `mode_word`, so the two directions cannot disagree; a new mode must also join
// this list. An unknown word gives nullopt.
std::optional<RoomMode> mode_from_word(std::string_view word) {
  for (RoomMode m : {RoomMode::all_messages, RoomMode::mentions_and_keywords, RoomMode::mute})
    if (word == mode_word(m)) return m;
  return std::nullopt;
}

// Disabled rules are skipped, so a room whose only rule is turned off has no mode of its own.
std::optional<RoomMode> user_defined_mode(const Ruleset& rules, std::string_view room_id) {
  // An override rule wins over the room rule, as it does when events are evaluated.
  for (const PushRule& rule : rules.override_rules)
    if (rule.enabled && is_rule_of_room(rule, room_id))
      return actions_of(rule.actions).notify ? RoomMode::all_messages : RoomMode::mute;
  if (const PushRule* rule = rules.find(RuleKind::room, room_id); rule && rule->enabled)
    return actions_of(rule->actions).notify ? RoomMode::all_messages : RoomMode::mentions_and_keywords;
  return std::nullopt;
}

RoomMode default_mode(const Ruleset& rules, bool encrypted, bool one_to_one) {
  if (const PushRule* master = rules.find(RuleKind::override_rule, ".m.rule.master"); master && master->enabled)
    return RoomMode::mute;
  // A one-to-one room falls through to the group rule when its own rule is missing or off.
  if (one_to_one) {
    // If the one-to-one rule is enabled, it settles the answer even when silent. If it is disabled
    // in an encrypted one-to-one room, `.m.rule.encrypted` below decides instead.
    const char* id = encrypted ? ".m.rule.encrypted_room_one_to_one" : ".m.rule.room_one_to_one";
    if (const PushRule* rule = rules.find(RuleKind::underride, id); rule && rule->enabled)
      return actions_of(rule->actions).notify ? RoomMode::all_messages : RoomMode::mentions_and_keywords;
  }
  const char* id = encrypted ? ".m.rule.encrypted" : ".m.rule.message";
  if (const PushRule* rule = rules.find(RuleKind::underride, id); rule && rule->enabled && actions_of(rule->actions).notify)
    return RoomMode::all_messages;
  return RoomMode::mentions_and_keywords;
}

// The rule id is put in as it is, with no escaping. Enabling a room rule gives "global", the kind,
// the rule id and "enabled".
std::vector<std::string> PushRuleRequest::path_segments() const {
  std::vector<std::string> segments = {"global", to_string(kind), rule_id};
  if (method == Method::enable) segments.push_back("enabled");
  return segments;
}

const char* PushRuleRequest::http_method() const { return method == Method::remove ? "DELETE" : "PUT"; }

std::vector<PushRuleRequest> set_room_mode_requests(const Ruleset& rules, std::string_view room_id, RoomMode mode) {
  std::vector<PushRuleRequest> out;
  PushRuleRequest put;
  put.rule_id = std::string(room_id);
  switch (mode) {
    case RoomMode::all_messages:
      put.kind = RuleKind::room;
      put.body = json{{"actions", json::array({"notify", {{"set_tweak", "sound"}, {"value", "default"}}})}};
      break;
    case RoomMode::mentions_and_keywords:
      put.kind = RuleKind::room;
      put.body = json{{"actions", json::array()}};
      break;
    case RoomMode::mute:
      put.kind = RuleKind::override_rule;
      put.body = json{{"actions", json::array()},
                      {"conditions", json::array({{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room_id}}})}};
      break;
  }
  // Looked up only under the kind being written, since a disabled rule of the other kind is
  // removed below anyway.
  const PushRule* existing = rules.find(put.kind, room_id);
  out.push_back(put);
  // Writing a rule keeps its switch as it was: a rule the user turned off must be turned on.
  if (existing && !existing->enabled)
    out.push_back({PushRuleRequest::Method::enable, put.kind, put.rule_id, json{{"enabled", true}}});
  // Removals come last, so the room is never left without a rule in between. From mute to all
  // messages, it stays muted until the old override is gone.
  add_removals(out, rules, room_id, put.kind);
  return out;
}

std::vector<PushRuleRequest> remove_room_mode_requests(const Ruleset& rules, std::string_view room_id) {
  std::vector<PushRuleRequest> out;
  add_removals(out, rules, room_id, std::nullopt);
  return out;
}

void apply(Ruleset& rules, const PushRuleRequest& request) {
  auto& list = rules.rules(request.kind);
  auto same_id = [&](const PushRule& r) { return r.rule_id == request.rule_id; };
  auto it = std::find_if(list.begin(), list.end(), same_id);
  switch (request.method) {
    case PushRuleRequest::Method::remove:
      if (it != list.end()) list.erase(it);
      return;
    case PushRuleRequest::Method::enable:
      // A missing rule, or a body without a boolean `enabled`, leaves the ruleset unchanged.
      if (it != list.end() && request.body)
        if (auto enabled = core::get_bool(*request.body, "enabled")) it->enabled = *enabled;
      return;
    case PushRuleRequest::Method::put: {
      PushRule rule = rule_from_put(request);
      if (it != list.end()) {
        // The old switch is carried over, which is why a put alone does not revive a disabled
        // rule.
        rule.enabled = it->enabled;
        *it = std::move(rule);
        return;
      }
      auto at = list.begin();
      // A new rule goes to the front of its list, except that an override stays behind the master
      // rule: adding B to master, A gives master, B, A.
      if (request.kind == RuleKind::override_rule)
        while (at != list.end() && at->is_default && at->rule_id == ".m.rule.master") ++at;
      list.insert(at, std::move(rule));
      return;
    }
  }
}

}  // namespace matrix::push
