/*
 * Push rules are evaluated from the outside in: evaluate walks the rule kinds, turns content, room
 * and sender rules into an EventMatch on a fixed key, and puts every condition through
 * condition_holds. That dispatches on the condition's type and mostly reads the event through
 * lookup, which follows the parts given by split_key. The first matching rule ends the walk, and
 * actions_of then reads its action list. Malformed or absent input makes a condition fail or an
 * action be ignored. No state is kept between calls.
 */
#include "matrix/push/evaluator.hpp"

#include <charconv>

#include "matrix/core/glob.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

// Steps down one object per key part, so the result points into `event` and lives only as long as
// it. A missing member or a non-object on the way gives nullptr, while a member holding JSON null
// gives a valid pointer.
const json* value_at(const json& event, std::string_view key) {
  const json* at = &event;
  for (const std::string& part : split_key(key)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The event's value at `key`; "room_id" falls back to the context's room for events that
// arrived without it.
const json* lookup(const json& event, std::string_view key, const PushContext& context, json& scratch) {
  if (const json* v = value_at(event, key)) return v;
  if (key == "room_id" && !context.room_id.empty()) {
    // The pointer returned here is to the caller's `scratch`, which therefore has to outlive its
    // use.
    scratch = context.room_id;
    return &scratch;
  }
  return nullptr;
}

bool event_match(const EventMatch& c, const json& event, const PushContext& context) {
  json scratch;
  const json* v = lookup(event, c.key, context, scratch);
  if (!v || !v->is_string()) return false;
  const std::string& text = v->get_ref<const std::string&>();
  // A message body is searched for the pattern as words; every other field must match whole.
  return c.key == "content.body" ? core::glob_match_words(c.pattern, text) : core::glob_match(c.pattern, text);
}

bool member_count_holds(std::string_view is, std::uint64_t count) {
  enum { eq, lt, gt, le, ge } op = eq;
  // The two-character operators are tried before "<" and ">"; otherwise "<=5" would be read as "<"
  // with the unparsable rest "=5". A bare number keeps the initial `eq`.
  if (is.starts_with("==")) is.remove_prefix(2);
  else if (is.starts_with("<=")) op = le, is.remove_prefix(2);
  else if (is.starts_with(">=")) op = ge, is.remove_prefix(2);
  else if (is.starts_with("<")) op = lt, is.remove_prefix(1);
  else if (is.starts_with(">")) op = gt, is.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(is.data(), is.data() + is.size(), n);
  // The whole rest must be digits that fit 64 bits: "five", "5x", a lone ">" and an overflowing
  // number never hold.
  if (is.empty() || ec != std::errc() || end != is.data() + is.size()) return false;
  switch (op) {
    case eq: return count == n;
    case lt: return count < n;
    case gt: return count > n;
    case le: return count <= n;
    case ge: return count >= n;
  }
  return false;
}

// Scalars compare by type and value: 1 is not "1", and true is not 1.
bool same_scalar(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // The JSON library stores integers as signed or unsigned, depending on where they came from,
    // so a signed 3 and an unsigned 3 have to be equal here. The sign is checked before the cast,
    // as -1 would otherwise turn into the largest unsigned value.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const json& s = a.is_number_unsigned() ? b : a;
      const json& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  return a.type() == b.type() && a == b;
}

}  // namespace

std::vector<std::string> split_key(std::string_view key) {
  // Starting with one empty part means the result is never empty: an empty key gives one empty
  // part, and "a." gives "a" and "".
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // A backslash escapes only a dot or another backslash; before anything else, or at the end, it
    // stays as text. So `a\\.b` splits into `a\` and `b`: the first backslash escapes the second,
    // leaving the dot as a separator.
    if (c == '\\' && i + 1 < key.size() && (key[i + 1] == '.' || key[i + 1] == '\\')) {
      parts.back() += key[++i];
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Unknown strings and entries of other types are skipped, and a value that is not a list gives the
// default Actions. When a tweak is repeated, the last usable one wins.
Actions actions_of(const json& actions) {
  Actions out;
  if (!actions.is_array()) return out;
  for (const json& a : actions) {
    if (a.is_string()) {
      const std::string& s = a.get_ref<const std::string&>();
      if (s == "notify" || s == "coalesce") out.notify = true;
      continue;
    }
    if (!a.is_object()) continue;
    auto tweak = a.find("set_tweak");
    if (tweak == a.end() || !tweak->is_string()) continue;
    auto value = a.find("value");
    if (*tweak == "highlight") {
      // Only an explicit boolean false turns the highlight off; a value of another type counts as
      // true.
      out.highlight = value == a.end() || !value->is_boolean() || value->get<bool>();
    } else if (*tweak == "sound" && value != a.end() && value->is_string()) {
      out.sound = value->get<std::string>();
    }
  }
  return out;
}

bool condition_holds(const Condition& condition, const json& event, const PushContext& context) {
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, EventMatch>) {
          return event_match(c, event, context);
        } else if constexpr (std::is_same_v<T, EventPropertyIs>) {
          json scratch;
          const json* v = lookup(event, c.key, context, scratch);
          return v && same_scalar(*v, c.value);
        } else if constexpr (std::is_same_v<T, EventPropertyContains>) {
          json scratch;
          const json* v = lookup(event, c.key, context, scratch);
          if (!v || !v->is_array()) return false;
          for (const json& item : *v)
            if (same_scalar(item, c.value)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, ContainsDisplayName>) {
          if (!context.own_display_name || context.own_display_name->empty()) return false;
          auto body = event.find("content");
          if (body == event.end() || !body->is_object()) return false;
          auto text = body->find("body");
          if (text == body->end() || !text->is_string()) return false;
          // The name is looked for literally: a "*" in a display name is no wildcard.
          return core::contains_words(*context.own_display_name, text->get_ref<const std::string&>());
        } else if constexpr (std::is_same_v<T, RoomMemberCount>) {
          return member_count_holds(c.is, context.member_count);
        } else if constexpr (std::is_same_v<T, SenderNotificationPermission>) {
          if (!context.power_levels) return false;
          auto sender = event.find("sender");
          if (sender == event.end() || !sender->is_string()) return false;
          auto required = context.power_levels->notification_level(c.key);
          return required && context.power_levels->user_level(sender->get_ref<const std::string&>()).at_least(*required);
        } else {
          // Any other alternative of Condition fails, so a rule containing one cannot match.
          return false;
        }
      },
      condition);
}

Evaluation evaluate(const Ruleset& rules, const json& event, const PushContext& context) {
  // An empty list holds, so an override or underride rule without conditions matches every event.
  auto all_hold = [&](const std::vector<Condition>& conditions) {
    for (const Condition& c : conditions)
      if (!condition_holds(c, event, context)) return false;
    return true;
  };
  for (RuleKind kind : all_rule_kinds) {
    for (const PushRule& rule : rules.rules(kind)) {
      if (!rule.enabled) continue;
      bool matches = false;
      switch (kind) {
        case RuleKind::override_rule:
        case RuleKind::underride:
          matches = all_hold(rule.conditions);
          break;
        case RuleKind::content:
          // A content rule without a pattern never matches.
          matches = rule.pattern && condition_holds(EventMatch{"content.body", *rule.pattern}, event, context);
          break;
        case RuleKind::room:
          matches = condition_holds(EventMatch{"room_id", rule.rule_id}, event, context);
          break;
        case RuleKind::sender:
          matches = condition_holds(EventMatch{"sender", rule.rule_id}, event, context);
          break;
      }
      // The result points at the rule itself rather than a copy, so `rules` must outlive it. A
      // match with empty actions still ends the search, which is how a rule silences an event.
      if (matches) return {&rule, actions_of(rule.actions)};
    }
  }
  return {};
}

}  // namespace matrix::push
