/*
 * Checks how room modes are read from a rule set, worked out as requests and applied back to a
 * copy. Most tests start from the server defaults, pass requests through with_requests, and read
 * the outcome with user_defined_mode or default_mode. The central test also runs the evaluator on
 * the result, so a mode must behave as named and not merely read back. Other cases pin the exact
 * requests and rules whose ids or enabled flags differ from what this client writes.
 */
#include "matrix/push/room_mode.hpp"

#include <gtest/gtest.h>

#include "matrix/push/evaluator.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;
using Method = PushRuleRequest::Method;

const std::string me = "@alice:example.org";
// Doubles as the rule id: the rules written for this room are named after it, so the expected
// requests below use it as both id and pattern.
const std::string room = "!room:example.org";

// Stands in for a server that accepts every request, applied in list order. The set is taken by
// value, so the caller's rules stay as they were and can serve as the start of another case.
Ruleset with_requests(Ruleset rules, const std::vector<PushRuleRequest>& requests) {
  for (const auto& r : requests) apply(rules, r);
  return rules;
}

TEST(RoomMode, WordsAreExact) {
  EXPECT_EQ(mode_from_word("all"), RoomMode::all_messages);
  EXPECT_EQ(mode_from_word("mentions"), RoomMode::mentions_and_keywords);
  EXPECT_EQ(mode_from_word("mute"), RoomMode::mute);
  for (const char* bad : {"All", " all", "mute ", "", "default"}) EXPECT_EQ(mode_from_word(bad), std::nullopt) << bad;
  EXPECT_STREQ(mode_word(RoomMode::mentions_and_keywords), "mentions");
}

TEST(RoomMode, DefaultModeByRoomKind) {
  const Ruleset defaults = server_default_ruleset(me);
  for (bool encrypted : {false, true})
    for (bool one_to_one : {false, true}) EXPECT_EQ(default_mode(defaults, encrypted, one_to_one), RoomMode::all_messages);

  // Group rooms set to mentions only by silencing ".m.rule.message"; one-to-one rooms keep notifying.
  Ruleset quiet_groups = defaults;
  // Only the unencrypted group rule is silenced here. The three checks that follow show which
  // underride rule answers for each kind of room.
  for (auto& r : quiet_groups.underride)
    if (r.rule_id == ".m.rule.message") r.actions = json::array({"dont_notify"});
  EXPECT_EQ(default_mode(quiet_groups, false, false), RoomMode::mentions_and_keywords);
  EXPECT_EQ(default_mode(quiet_groups, false, true), RoomMode::all_messages);
  // Encrypted groups are answered by ".m.rule.encrypted", which still notifies, so silencing the
  // plain message rule leaves them alone.
  EXPECT_EQ(default_mode(quiet_groups, true, false), RoomMode::all_messages);

  // A switched-off one-to-one rule lets the group rule decide.
  for (auto& r : quiet_groups.underride)
    if (r.rule_id == ".m.rule.room_one_to_one") r.enabled = false;
  // With ".m.rule.room_one_to_one" off, the next underride rule that fits a plain message is
  // ".m.rule.message", silenced above, so the one-to-one room now gets mentions only.
  EXPECT_EQ(default_mode(quiet_groups, false, true), RoomMode::mentions_and_keywords);

  Ruleset master_on = defaults;
  // front() is ".m.rule.master" because the defaults put it first among the overrides, switched
  // off.
  master_on.override_rules.front().enabled = true;
  EXPECT_EQ(default_mode(master_on, false, false), RoomMode::mute);
}

// Runs 3 target modes from 4 starting points, 12 switches in all. Each one is read back, evaluated
// with a plain message and with a mention, and then undone.
TEST(RoomMode, EachModeSetsReadsBackAndEvaluates) {
  const Ruleset defaults = server_default_ruleset(me);
  PushContext context;
  context.room_id = room;
  context.own_user_id = me;
  // Five members keep the one-to-one rules, which ask for a count of 2, from matching, so a room
  // without its own mode falls to ".m.rule.message".
  context.member_count = 5;
  const json msg = {{"type", "m.room.message"}, {"sender", "@bob:x"}, {"content", {{"body", "hi"}}}};
  json mention = msg;
  // Matches the default override ".m.rule.is_user_mention", whose value is the same user id.
  // Overrides come before room rules, which is why a mention gets through in mentions mode; a mute
  // has to sit ahead of this rule to stop it.
  mention["content"]["m.mentions"] = {{"user_ids", {me}}};

  struct Case {
    RoomMode mode;
    bool message_notifies;
    bool mention_notifies;
  };
  for (const Case c : {Case{RoomMode::all_messages, true, true}, Case{RoomMode::mentions_and_keywords, false, true},
                       Case{RoomMode::mute, false, false}}) {
    SCOPED_TRACE(mode_word(c.mode));
    // From every starting mode, including none.
    for (std::optional<RoomMode> from : {std::optional<RoomMode>{}, std::optional{RoomMode::all_messages},
                                         std::optional{RoomMode::mentions_and_keywords}, std::optional{RoomMode::mute}}) {
      const Ruleset start = from ? with_requests(defaults, set_room_mode_requests(defaults, room, *from)) : defaults;
      // Worked out from the starting set and not from the defaults, so the requests also have to
      // clear the rule of the earlier mode.
      const auto requests = set_room_mode_requests(start, room, c.mode);
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.front().method, Method::put);  // the new rule first
      const Ruleset after = with_requests(start, requests);
      EXPECT_EQ(user_defined_mode(after, room), c.mode);
      EXPECT_EQ(evaluate(after, msg, context).actions.notify, c.message_notifies);
      EXPECT_EQ(evaluate(after, mention, context).actions.notify, c.mention_notifies);
      // And back to the default.
      const Ruleset back = with_requests(after, remove_room_mode_requests(after, room));
      EXPECT_EQ(user_defined_mode(back, room), std::nullopt);
      EXPECT_TRUE(evaluate(back, msg, context).actions.notify);
    }
  }
}

TEST(RoomMode, RequestsNameTheRulesAndLeaveOtherRoomsAlone) {
  Ruleset rules = server_default_ruleset(me);
  // Another room's mute gives the later calls a rule of the same kind that they must neither count
  // nor remove.
  rules = with_requests(rules, set_room_mode_requests(rules, "!other:x", RoomMode::mute));
  rules = with_requests(rules, set_room_mode_requests(rules, room, RoomMode::all_messages));

  const auto mute = set_room_mode_requests(rules, room, RoomMode::mute);
  // One put for the new override and one removal of the room rule. A third request would mean that
  // the other room's mute had been picked up. ASSERT stops the test before the indexing below can
  // run past the end.
  ASSERT_EQ(mute.size(), 2u);
  EXPECT_EQ(mute[0].http_method(), std::string("PUT"));
  EXPECT_EQ(mute[0].path_segments(), (std::vector<std::string>{"global", "override", room}));
  EXPECT_EQ(*mute[0].body, (json{{"actions", json::array()},
                                 {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}}}}}));
  EXPECT_EQ(mute[1], (PushRuleRequest{Method::remove, RuleKind::room, room, std::nullopt}));
  EXPECT_EQ(mute[1].http_method(), std::string("DELETE"));

  const auto removal = remove_room_mode_requests(rules, room);
  EXPECT_EQ(removal, (std::vector<PushRuleRequest>{{Method::remove, RuleKind::room, room, std::nullopt}}));
  EXPECT_TRUE(remove_room_mode_requests(server_default_ruleset(me), room).empty());
  // After this room's rule is gone, the other room must still read as muted.
  EXPECT_EQ(user_defined_mode(with_requests(rules, removal), "!other:x"), RoomMode::mute);
}

TEST(RoomMode, ReadsRulesWrittenByOtherClients) {
  Ruleset rules = server_default_ruleset(me);
  // A mute rule under another id, with the room as its only condition.
  PushRule mute;
  mute.rule_id = "mute-from-elsewhere";
  mute.actions = json::array({"dont_notify"});
  mute.conditions = {EventMatch{"room_id", room}};
  // Placed at index 1, right behind ".m.rule.master", so it comes before the mention rules just as
  // a mute of this client's own would.
  rules.override_rules.insert(rules.override_rules.begin() + 1, mute);
  EXPECT_EQ(user_defined_mode(rules, room), RoomMode::mute);
  // The removal must carry the id found in the rule set, since a delete built from the room id
  // would name a rule that does not exist here.
  EXPECT_EQ(remove_room_mode_requests(rules, room),
            (std::vector<PushRuleRequest>{{Method::remove, RuleKind::override_rule, "mute-from-elsewhere", std::nullopt}}));

  // A disabled room rule is no mode; writing the mode again also switches the rule back on.
  Ruleset disabled = server_default_ruleset(me);
  PushRule off;
  off.rule_id = room;
  off.enabled = false;
  disabled.room.push_back(off);
  EXPECT_EQ(user_defined_mode(disabled, room), std::nullopt);
  const auto requests = set_room_mode_requests(disabled, room, RoomMode::mentions_and_keywords);
  // The existing rule has the kind and id the new mode needs, so the second request enables it
  // where a change of kind would have removed it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, Method::enable);
  EXPECT_EQ(requests[1].path_segments(), (std::vector<std::string>{"global", "room", room, "enabled"}));
  EXPECT_EQ(user_defined_mode(with_requests(disabled, requests), room), RoomMode::mentions_and_keywords);
}

}  // namespace
}  // namespace matrix::push
