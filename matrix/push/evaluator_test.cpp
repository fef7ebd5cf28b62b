/*
 * These tests check push rule evaluation from its pieces up to whole rulesets. Key splitting and
 * action parsing are tested directly, and single conditions go through condition_holds, mostly
 * built from JSON so that condition_from_json is exercised as well. Whole rulesets start from
 * server_default_ruleset and go through evaluate, with the deciding rule's id compared as well as
 * its actions, since different rules can give the same actions. The events and contexts come from
 * two small builders, which tests then adjust for their case.
 */
#include "matrix/push/evaluator.hpp"

#include <gtest/gtest.h>

namespace matrix::push {
namespace {

using nlohmann::json;

// The part before the colon matters: the server defaults are built from this id, and the "ping
// alice!" case expects a match on "alice" alone.
const std::string me = "@alice:example.org";

// The event carries no "room_id", as in a sync response, so conditions on the room depend on the
// fallback to the context.
json message(const std::string& body, const std::string& sender = "@bob:example.org") {
  return {{"type", "m.room.message"},
          {"sender", sender},
          {"event_id", "$1"},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// Five members keep the one-to-one rules from applying, and `power_levels` stays null, so tests of
// sender permission have to set it themselves. The display name is two words, which lets a body
// with just "alice" miss it and reach the user name rule instead.
PushContext group_context() {
  PushContext c;
  c.room_id = "!room:example.org";
  c.own_user_id = me;
  c.own_display_name = "Alice Liddell";
  c.member_count = 5;
  return c;
}

// C++ escaping doubles each backslash, so the third key is really `a\\.b`: an escaped backslash
// and then a separating dot. In the last one the backslash precedes an ordinary letter and is
// kept.
TEST(PushKeys, SplitWithEscapes) {
  EXPECT_EQ(split_key("content.body"), (std::vector<std::string>{"content", "body"}));
  EXPECT_EQ(split_key("content.m\\.mentions.user_ids"), (std::vector<std::string>{"content", "m.mentions", "user_ids"}));
  EXPECT_EQ(split_key("a\\\\.b"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(split_key("a\\x"), (std::vector<std::string>{"a\\x"}));
}

TEST(PushActions, ReadsNotifyHighlightSoundAndLegacyForms) {
  struct Case {
    json actions;
    Actions expected;
  };
  // The entries "unknown" and 7 must be passed over without losing the notify and sound beside
  // them. The last case is a bare string, which yields nothing because only a list is read.
  const Case cases[] = {
      {json::array(), {}},
      {json::array({"dont_notify"}), {}},
      {json::array({"notify"}), {true, false, std::nullopt}},
      {json::array({"coalesce"}), {true, false, std::nullopt}},
      {json::array({"notify", {{"set_tweak", "highlight"}}}), {true, true, std::nullopt}},
      {json::array({"notify", {{"set_tweak", "highlight"}, {"value", false}}}), {true, false, std::nullopt}},
      {json::array({"notify", {{"set_tweak", "sound"}, {"value", "ring"}}, "unknown", 7}), {true, false, "ring"}},
      {json("notify"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions.dump());
    EXPECT_EQ(actions_of(c.actions), c.expected);
  }
}

// The server defaults decide the common cases the way users expect.
TEST(PushEvaluate, ServerDefaultsOnTypicalEvents) {
  const Ruleset rules = server_default_ruleset(me);
  room::PowerLevels levels;
  // Only the moderator gets a level of their own, and no notification level is set. The room
  // mention cases thus rely on the defaults of PowerLevels, under which 50 suffices and Bob's
  // level does not.
  levels.users["@mod:example.org"] = 50;
  PushContext group = group_context();
  group.power_levels = &levels;
  // The copy shares the pointer to `levels` and differs only in the member count, so any change in
  // the deciding rule between the two contexts comes from that count.
  PushContext dm = group;
  dm.member_count = 2;

  json mention = message("hi");
  // The body "hi" contains neither the display name nor the user name, so only the mention list
  // can cause the highlight.
  mention["content"]["m.mentions"] = {{"user_ids", {me}}};
  json room_mention_by_mod = message("everyone", "@mod:example.org");
  room_mention_by_mod["content"]["m.mentions"] = {{"room", true}};
  // Same content as the moderator's event with another sender, so the sender's level alone decides
  // whether the room mention rule or the plain message rule applies.
  json room_mention_by_user = room_mention_by_mod;
  room_mention_by_user["sender"] = "@bob:example.org";
  json notice = message("beep");
  notice["content"]["msgtype"] = "m.notice";
  // An edit is still an "m.room.message"; without the suppressing rule, which comes earlier, it
  // would notify as a plain message.
  json edit = message("* fixed");
  edit["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$0"}};
  json reaction = {{"type", "m.reaction"}, {"sender", "@bob:example.org"}, {"content", json::object()}};
  json invite = {{"type", "m.room.member"}, {"state_key", me}, {"sender", "@bob:example.org"},
                 {"content", {{"membership", "invite"}}}};
  json other_join = {{"type", "m.room.member"}, {"state_key", "@carol:example.org"}, {"sender", "@carol:example.org"},
                     {"content", {{"membership", "join"}}}};
  json encrypted = {{"type", "m.room.encrypted"}, {"sender", "@bob:example.org"}, {"content", json::object()}};
  json call = {{"type", "m.call.invite"}, {"sender", "@bob:example.org"}, {"content", json::object()}};
  json tombstone = {{"type", "m.room.tombstone"}, {"state_key", ""}, {"sender", "@mod:example.org"},
                    {"content", {{"replacement_room", "!new:example.org"}}}};

  struct Case {
    const char* name;
    json event;
    // Points at `group` or `dm` above, which outlive the table.
    const PushContext* context;
    const char* rule;  // nullptr: no rule matches
    Actions actions;
  };
  const Case cases[] = {
      {"plain group message", message("hello"), &group, ".m.rule.message", {true, false, std::nullopt}},
      {"plain one-to-one message", message("hello"), &dm, ".m.rule.room_one_to_one", {true, false, "default"}},
      {"encrypted group", encrypted, &group, ".m.rule.encrypted", {true, false, std::nullopt}},
      {"encrypted one-to-one", encrypted, &dm, ".m.rule.encrypted_room_one_to_one", {true, false, "default"}},
      {"user mention", mention, &group, ".m.rule.is_user_mention", {true, true, "default"}},
      {"display name in body", message("ask alice liddell about it"), &group, ".m.rule.contains_display_name",
       {true, true, "default"}},
      {"user name in body", message("ping alice!"), &group, ".m.rule.contains_user_name", {true, true, "default"}},
      {"room mention by a moderator", room_mention_by_mod, &group, ".m.rule.is_room_mention", {true, true, std::nullopt}},
      {"room mention without the power", room_mention_by_user, &group, ".m.rule.message", {true, false, std::nullopt}},
      {"legacy @room by a moderator", message("@room lunch", "@mod:example.org"), &group, ".m.rule.roomnotif",
       {true, true, std::nullopt}},
      {"notice", notice, &group, ".m.rule.suppress_notices", {}},
      {"edit", edit, &group, ".m.rule.suppress_edits", {}},
      {"reaction", reaction, &group, ".m.rule.reaction", {}},
      {"invite for me", invite, &group, ".m.rule.invite_for_me", {true, false, "default"}},
      {"someone joins", other_join, &group, ".m.rule.member_event", {}},
      {"call", call, &group, ".m.rule.call", {true, false, "ring"}},
      {"tombstone", tombstone, &group, ".m.rule.tombstone", {true, true, std::nullopt}},
      {"unknown type", json{{"type", "com.example.x"}, {"sender", "@b:x"}, {"content", json::object()}}, &group, nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Evaluation e = evaluate(rules, c.event, *c.context);
    if (c.rule) {
      // An assertion rather than an expectation, because the next line dereferences the pointer
      // and would crash when no rule matched.
      ASSERT_NE(e.rule, nullptr);
      EXPECT_EQ(e.rule->rule_id, c.rule);
    } else {
      EXPECT_EQ(e.rule, nullptr);
    }
    EXPECT_EQ(e.actions, c.actions);
  }
}

TEST(PushEvaluate, ConditionTable) {
  // One event serves the whole table, with a field for each JSON type that the conditions must
  // tell apart: number, boolean, null, list and string.
  json event = message("Hello World");
  event["content"]["m.mentions"] = {{"user_ids", {"@x:y", me}}, {"room", false}};
  event["content"]["count"] = 3;
  event["content"]["flag"] = true;
  // A null that is present has to equal a null in the condition, whereas the missing key in the
  // table must not.
  event["content"]["nothing"] = nullptr;
  // The dot is part of the member's name, so the key has to escape it; unescaped, it would be
  // looked up as "key" inside "dotted".
  event["content"]["dotted.key"] = "yes";
  const PushContext context = group_context();

  struct Case {
    json condition;
    bool holds;
  };
  // The member counts are compared with the context's 5: ">4" holds as 5 > 4, and ">=6" fails as 5
  // < 6. Operands that are empty or not a number fail whatever the operator. "wor" fails on the
  // body because the pattern must cover a whole word, while "world" matches "World" regardless of
  // case.
  const Case cases[] = {
      {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room.*"}}, true},
      {{{"kind", "event_match"}, {"key", "type"}, {"pattern", "m.room"}}, false},  // whole value for keys but body
      {{{"kind", "event_match"}, {"key", "content.body"}, {"pattern", "world"}}, true},
      {{{"kind", "event_match"}, {"key", "content.body"}, {"pattern", "wor"}}, false},
      {{{"kind", "event_match"}, {"key", "content.count"}, {"pattern", "3"}}, false},  // only strings match
      {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!room:example.org"}}, true},  // from the context
      {{{"kind", "event_match"}, {"key", "content.dotted\\.key"}, {"pattern", "yes"}}, true},
      {{{"kind", "event_match"}, {"key", "content.missing"}, {"pattern", "*"}}, false},
      {{{"kind", "event_property_is"}, {"key", "content.count"}, {"value", 3}}, true},
      {{{"kind", "event_property_is"}, {"key", "content.count"}, {"value", "3"}}, false},
      {{{"kind", "event_property_is"}, {"key", "content.flag"}, {"value", true}}, true},
      {{{"kind", "event_property_is"}, {"key", "content.flag"}, {"value", 1}}, false},
      {{{"kind", "event_property_is"}, {"key", "content.nothing"}, {"value", nullptr}}, true},
      {{{"kind", "event_property_is"}, {"key", "content.missing"}, {"value", nullptr}}, false},
      {{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", false}}, true},
      {{{"kind", "event_property_is"}, {"key", "content.body"}, {"value", "hello world"}}, false},  // exact, cased
      {{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", me}}, true},
      {{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"}, {"value", "@z:y"}}, false},
      {{{"kind", "event_property_contains"}, {"key", "content.body"}, {"value", "Hello"}}, false},  // not a list
      {{{"kind", "room_member_count"}, {"is", "5"}}, true},
      {{{"kind", "room_member_count"}, {"is", "==5"}}, true},
      {{{"kind", "room_member_count"}, {"is", "<5"}}, false},
      {{{"kind", "room_member_count"}, {"is", "<=5"}}, true},
      {{{"kind", "room_member_count"}, {"is", ">4"}}, true},
      {{{"kind", "room_member_count"}, {"is", ">=6"}}, false},
      {{{"kind", "room_member_count"}, {"is", "five"}}, false},
      {{{"kind", "room_member_count"}, {"is", ""}}, false},
      {{{"kind", "room_member_count"}, {"is", ">"}}, false},
      {{{"kind", "contains_display_name"}}, false},  // "Alice Liddell" is not in "Hello World"
      {{{"kind", "sender_notification_permission"}, {"key", "room"}}, false},  // no power levels given
      {{{"kind", "com.example.future"}}, false},
      {{{"kind", "event_match"}, {"key", "type"}}, false},  // no pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition.dump());
    // Going through condition_from_json also checks that an unknown kind or a missing pattern
    // becomes a condition that never holds, rather than an error.
    EXPECT_EQ(condition_holds(condition_from_json(c.condition), event, context), c.holds);
  }
}

TEST(PushEvaluate, DisplayNameIsLiteralAndNeedsAName) {
  PushContext context = group_context();
  // As a glob, this name would match "anyone", so the second expectation fails if the name is ever
  // treated as a pattern. The first shows that case is still ignored.
  context.own_display_name = "A*";
  const Condition c = ContainsDisplayName{};
  EXPECT_TRUE(condition_holds(c, message("hey a* there"), context));
  EXPECT_FALSE(condition_holds(c, message("hey anyone"), context));
  // An empty name and an absent one are separate states of the optional, and both must be rejected
  // before the body is searched.
  context.own_display_name = "";
  EXPECT_FALSE(condition_holds(c, message("anything"), context));
  context.own_display_name.reset();
  EXPECT_FALSE(condition_holds(c, message("anything"), context));
}

TEST(PushEvaluate, SenderPermissionFollowsPowerLevelsAndCreators) {
  room::PowerLevels levels;
  levels.users["@mod:x"] = 50;
  // One below the required 50, to pin the comparison as "at least".
  levels.users["@low:x"] = 49;
  levels.notifications["room"] = 50;
  // The creator has no entry in `users`; passing the check depends on this set alone.
  levels.privileged_creators.insert("@creator:x");
  PushContext context = group_context();
  context.power_levels = &levels;
  const Condition room = SenderNotificationPermission{"room"};
  const Condition unknown = SenderNotificationPermission{"other"};
  EXPECT_TRUE(condition_holds(room, message("x", "@mod:x"), context));
  EXPECT_FALSE(condition_holds(room, message("x", "@low:x"), context));
  EXPECT_TRUE(condition_holds(room, message("x", "@creator:x"), context));
  // A key with no notification level fails even for a creator, since there is no requirement to
  // compare with.
  EXPECT_FALSE(condition_holds(unknown, message("x", "@creator:x"), context));
}

TEST(PushEvaluate, OrderEnabledFlagsAndUserRules) {
  Ruleset rules = server_default_ruleset(me);
  const PushContext context = group_context();
  // A sender rule silences Bob; a content rule for a keyword highlights; room rule outranks sender.
  PushRule quiet_bob;
  quiet_bob.rule_id = "@bob:example.org";
  rules.sender.push_back(quiet_bob);
  PushRule keyword;
  keyword.rule_id = "lunch";
  // The pattern is what a content rule matches with; `rule_id` only names it, unlike in the room
  // and sender rules, where the id itself is matched.
  keyword.pattern = "lunch";
  keyword.actions = json::array({"notify", {{"set_tweak", "highlight"}}});
  rules.content.push_back(keyword);

  EXPECT_EQ(evaluate(rules, message("hello"), context).rule->rule_id, "@bob:example.org");
  EXPECT_FALSE(evaluate(rules, message("hello"), context).actions.notify);
  // Bob sent this one too: content rules come before sender rules, so the keyword highlights
  // despite his being silenced. The upper case shows that the match ignores case.
  EXPECT_TRUE(evaluate(rules, message("LUNCH now"), context).actions.highlight);
  // Carol has no sender rule, so the search runs on to the underride defaults.
  EXPECT_EQ(evaluate(rules, message("hello", "@carol:example.org"), context).rule->rule_id, ".m.rule.message");

  PushRule room_rule;
  room_rule.rule_id = "!room:example.org";
  room_rule.actions = json::array({"notify"});
  rules.room.push_back(room_rule);
  // The event has no "room_id", so this match also goes through the context's room.
  EXPECT_EQ(evaluate(rules, message("hello"), context).rule->rule_id, "!room:example.org");

  // The master rule, switched on, silences everything.
  rules.override_rules.front().enabled = true;
  // The body contains the keyword, so without the master rule this event would highlight.
  const Evaluation e = evaluate(rules, message("LUNCH"), context);
  EXPECT_EQ(e.rule->rule_id, ".m.rule.master");
  EXPECT_FALSE(e.actions.notify);
  // A disabled rule is skipped.
  rules.override_rules.front().enabled = false;
  // The keyword rule was appended last, so back() is that one and not a server default. With it
  // off, the same body falls through to the room rule, the next kind in order.
  rules.content.back().enabled = false;
  EXPECT_EQ(evaluate(rules, message("LUNCH"), context).rule->rule_id, "!room:example.org");
}

}  // namespace
}  // namespace matrix::push
