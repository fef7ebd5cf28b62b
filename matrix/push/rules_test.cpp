/*
 * Checks reading push rules from account data, the fallback to the defaults, and writing them back
 * as JSON. The cases separate damage to the content as a whole, which brings in the defaults, from
 * damage to single rules, which costs only those rules or keeps them from firing. Rule lists are
 * compared by id through a small helper.
 */
#include "matrix/push/rules.hpp"

#include <gtest/gtest.h>

namespace matrix::push {
namespace {

using nlohmann::json;

// Keeps the order, so comparing the result also checks the order in which rules are tried.
std::vector<std::string> ids(const std::vector<PushRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.rule_id);
  return out;
}

TEST(PushRules, DefaultsWhenTheAccountDataIsMissingOrUnreadable) {
  // Four ways to have no usable "global": no content, an object without the key, a number in its
  // place, and an array at the top level.
  for (const std::optional<json>& content :
       {std::optional<json>{}, std::optional<json>{json::object()}, std::optional<json>{json{{"global", 5}}},
        std::optional<json>{json::array()}}) {
    SCOPED_TRACE(content ? content->dump() : "absent");
    const Ruleset set = ruleset_from_account_data(content, "@alice:example.org");
    EXPECT_EQ(ids(set.override_rules),
              (std::vector<std::string>{".m.rule.master", ".m.rule.suppress_notices", ".m.rule.invite_for_me",
                                        ".m.rule.member_event", ".m.rule.is_user_mention",
                                        ".m.rule.contains_display_name", ".m.rule.is_room_mention",
                                        ".m.rule.roomnotif", ".m.rule.tombstone", ".m.rule.reaction",
                                        ".m.rule.room.server_acl", ".m.rule.suppress_edits"}));
    EXPECT_EQ(ids(set.underride),
              (std::vector<std::string>{".m.rule.call", ".m.rule.encrypted_room_one_to_one",
                                        ".m.rule.room_one_to_one", ".m.rule.message", ".m.rule.encrypted"}));
    // ASSERT rather than EXPECT, because the next line indexes the list.
    ASSERT_EQ(set.content.size(), 1u);
    EXPECT_EQ(set.content[0].pattern, "alice");
    EXPECT_FALSE(set.find(RuleKind::override_rule, ".m.rule.master")->enabled);
    EXPECT_TRUE(set.room.empty());
    EXPECT_TRUE(set.sender.empty());
  }
}

// Mixes good and broken entries in one content to show that a bad rule does not take its
// neighbours with it.
TEST(PushRules, ReadsTheServersRulesAndSkipsBrokenOnes) {
  const json content = {{"global",
                         {{"override",
                           {{{"rule_id", ".m.rule.master"}, {"default", true}, {"enabled", true}, {"actions", json::array()},
                             {"conditions", json::array()}},
                            {{"rule_id", "!muted:x"},
                             {"enabled", true},
                             {"actions", {"dont_notify"}},
                             {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", "!muted:x"}}}}},
                            {{"enabled", true}, {"actions", json::array()}},  // no id: left out
                            {{"rule_id", "weird"}, {"conditions", "nonsense"}}}},
                          {"content",
                           {{{"rule_id", "kw"}, {"pattern", "lunch"}, {"actions", {"notify"}}},
                            {{"rule_id", "no-pattern"}, {"actions", {"notify"}}}}},
                          {"room", {{{"rule_id", "!r:x"}, {"enabled", false}, {"actions", {"notify"}}}}},
                          {"underride", "not a list"}}}};
  const Ruleset set = ruleset_from_account_data(content, "@alice:example.org");
  // Four overrides go in and three come out, in their original order: the one without an id is
  // gone, while "weird" stays despite its conditions.
  EXPECT_EQ(ids(set.override_rules), (std::vector<std::string>{".m.rule.master", "!muted:x", "weird"}));
  EXPECT_TRUE(set.override_rules[0].enabled);
  EXPECT_TRUE(set.override_rules[0].is_default);
  ASSERT_EQ(set.override_rules[1].conditions.size(), 1u);
  const auto* match = std::get_if<EventMatch>(&set.override_rules[1].conditions[0]);
  // Stops the test before a null pointer is followed, should the condition have been read as
  // another type.
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->pattern, "!muted:x");
  // Unreadable conditions make a rule that never fires, never one that always fires.
  ASSERT_EQ(set.override_rules[2].conditions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UnknownCondition>(set.override_rules[2].conditions[0]));
  EXPECT_EQ(ids(set.content), (std::vector<std::string>{"kw"}));
  // A disabled rule is kept with its flag, not dropped.
  EXPECT_FALSE(set.room.at(0).enabled);
  EXPECT_TRUE(set.underride.empty());  // the server's own answer, no defaults mixed in
}

// Writes the defaults out, reads them in and writes them again.
TEST(PushRules, JsonFormReadsBackTheSame) {
  const Ruleset defaults = server_default_ruleset("@alice:example.org");
  const json once = to_json(defaults);
  // A different user id on purpose: had the reader fallen back to the defaults, the name pattern
  // would be "someone" instead of "alice" and the comparison would fail.
  const Ruleset again = ruleset_from_account_data(once, "@someone:else");
  // Compared as JSON because the rule types define no equality of their own.
  EXPECT_EQ(to_json(again), once);
}

}  // namespace
}  // namespace matrix::push
