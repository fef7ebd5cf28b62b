/*
 * Checks that reactions are collected on the message they point at, grouped by key, with one entry
 * per sender. The tests feed messages and reactions through a Harness and compare its reactions()
 * text, which keeps the reducer's order of groups and senders. They also cover a reaction that
 * arrives before its target, and the user's own queued reaction, which counts at once and must not
 * count twice when the server's copy comes back.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

TEST(ReducerReactions, GroupedByKeyOncePerSender) {
  struct Case {
    const char* name;
    std::vector<json> reactions;
    std::string expected;
  };
  // Groups stand in order of first appearance, not by size: 🎉 from Alice, 👍 from Bob and 🎉 from
  // Carol give 🎉 with two senders first, then 👍 with one.
  const std::vector<Case> cases = {
      {"many senders on one key",
       {reaction("$r1", kAlice, "$m", "👍"), reaction("$r2", kBob, "$m", "👍"), reaction("$r3", kCarol, "$m", "👍")},
       "👍:@alice:example.org,@bob:example.org,@carol:example.org"},
      {"keys in the order they first appear",
       {reaction("$r1", kAlice, "$m", "🎉"), reaction("$r2", kBob, "$m", "👍"), reaction("$r3", kCarol, "$m", "🎉")},
       "🎉:@alice:example.org,@carol:example.org;👍:@bob:example.org"},
      {"a second reaction of one sender with one key counts once",
       {reaction("$r1", kAlice, "$m", "👍"), reaction("$r2", kAlice, "$m", "👍")}, "👍:@alice:example.org"},
      {"a redacted reaction is gone",
       {reaction("$r1", kAlice, "$m", "👍"), reaction("$r2", kBob, "$m", "👍"), redaction("$x", kBob, "$r2")},
       "👍:@alice:example.org"},
      {"the last reaction of a key redacted leaves no group",
       {reaction("$r1", kAlice, "$m", "👍"), redaction("$x", kAlice, "$r1")}, ""},
      {"a redaction by someone without the power is ignored",
       {reaction("$r1", kAlice, "$m", "👍"), redaction("$x", kBob, "$r1")}, "👍:@alice:example.org"},
      {"reactions to another event do not count", {reaction("$r1", kAlice, "$other", "👍")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.live({text("$m", kBob, "hi")});
    h.live(c.reactions);
    EXPECT_EQ(h.reactions("$m"), c.expected);
    // Neither reactions nor their redactions take a row of their own.
    EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$m"}));
  }
}

TEST(ReducerReactions, ReactionsWaitForTheirTargetInAnOlderPage) {
  Harness h;
  // $m is not loaded at this point, so the reducer has to keep the reaction until the older page
  // brings the message.
  h.live({reaction("$r1", kAlice, "$m", "👍")});
  h.older({text("$m", kBob, "old")});
  EXPECT_EQ(h.reactions("$m"), "👍:@alice:example.org");
}

TEST(ReducerReactions, OwnQueuedReactionCountsAndIsReplacedByTheServerCopy) {
  Harness h;
  h.live({text("$m", kBob, "hi"), reaction("$r1", kAlice, "$m", "👍")});
  json content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}}};
  // The queued reaction counts under the own user id before the server has confirmed it.
  h.check(h.reducer.echo_queued({"txn1", "m.reaction", content, kT0 + 5}));
  EXPECT_EQ(h.reactions("$m"), "👍:@alice:example.org,@me:example.org");
  auto copy = reaction("$r2", kMe, "$m", "👍", kT0 + 6);
  // The transaction id is what ties this copy to the queued txn1. Its event id and time differ
  // from the echo's, so they could not serve for the match.
  copy["unsigned"] = {{"transaction_id", "txn1"}};
  h.live({copy});
  EXPECT_EQ(h.reactions("$m"), "👍:@alice:example.org,@me:example.org");
  h.check(h.reducer.echo_removed("txn1"));  // already replaced: nothing left to remove
  EXPECT_EQ(h.reactions("$m"), "👍:@alice:example.org,@me:example.org");
  // Redacting the server copy takes the own user out of the group, which shows that no leftover
  // echo was still holding the entry.
  h.live({redaction("$x", kMe, "$r2")});
  EXPECT_EQ(h.reactions("$m"), "👍:@alice:example.org");
}

TEST(ReducerReactions, AnAbortedQueuedReactionDisappears) {
  Harness h;
  h.live({text("$m", kBob, "hi")});
  json content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "❤"}}}};
  h.check(h.reducer.echo_queued({"txn1", "m.reaction", content, kT0}));
  EXPECT_EQ(h.reactions("$m"), "❤:@me:example.org");
  // Here no server copy has arrived, so removing the echo takes the only sender away and the ❤
  // group goes with it.
  h.check(h.reducer.echo_removed("txn1"));
  EXPECT_EQ(h.reactions("$m"), "");
}

}  // namespace
}  // namespace matrix::timeline::testing
