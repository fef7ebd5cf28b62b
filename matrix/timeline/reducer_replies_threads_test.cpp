/*
 * Checks the two places where one event is shown inside another: the quoted target of a reply and
 * the latest reply in a thread summary. Both hold an EmbeddedState, which embedded_body() turns
 * into short text for comparison. The reply tests follow that state as the target is edited,
 * redacted, fetched or reported missing. The thread tests compare the live focus, where thread
 * replies are hidden and counted on the root, with the thread focus, where only the root and its
 * replies are rows.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

// Handles the not loaded, failed and loaded states in turn. A loaded event must have content that
// is a text message or redacted; for anything else std::get throws and the test fails.
std::string embedded_body(const EmbeddedState& state) {
  if (std::holds_alternative<NotLoaded>(state)) return "<not loaded>";
  if (const auto* f = std::get_if<LoadFailed>(&state)) return "<failed " + f->error + ">";
  const auto& ev = std::get<EmbeddedEvent>(state);
  const auto& msg = std::get<MsgLikeContent>(static_cast<const TimelineItemContent::variant&>(*ev.content));
  if (std::holds_alternative<Redacted>(msg.kind)) return "<redacted>";
  return std::get<TextMessage>(std::get<Message>(msg.kind).msgtype).body;
}

TEST(ReducerReplies, FilledFromTheTimelineAndKeptCurrent) {
  Harness h;
  h.live({text("$q", kAlice, "question"), reply("$a", kBob, "answer", "$q")});
  EXPECT_EQ(embedded_body(h.msg("$a").in_reply_to->event), "question");
  // The target was already in the timeline, so nothing is asked of the server.
  EXPECT_TRUE(h.reducer.take_replies_to_fetch().empty());
  // The edit names $q, yet the quote inside $a has to change as well, so the reducer must also
  // update rows that embed the edited event.
  h.live({edit("$e", kAlice, "$q", "better question")});
  EXPECT_EQ(embedded_body(h.msg("$a").in_reply_to->event), "better question");
  h.live({redaction("$r", kAlice, "$q")});
  EXPECT_EQ(embedded_body(h.msg("$a").in_reply_to->event), "<redacted>");
}

TEST(ReducerReplies, UnknownTargetIsFetchedOnceThenSet) {
  Harness h;
  h.live({reply("$a", kBob, "answer", "$old"), reply("$b", kBob, "again", "$gone")});
  EXPECT_EQ(embedded_body(h.msg("$a").in_reply_to->event), "<not loaded>");
  auto wanted = h.reducer.take_replies_to_fetch();
  // The order of the ids to fetch is not part of what is checked.
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(wanted, (std::vector<std::string>{"$gone", "$old"}));
  // Taking the list empties it, so a caller that polls again does not fetch the same targets
  // twice.
  EXPECT_TRUE(h.reducer.take_replies_to_fetch().empty());

  auto batch = h.reducer.reply_loaded("$old", text("$old", kAlice, "from the server"));
  // Only the row of $a quotes $old, so the batch must be one Set. This assertion also guards the
  // access to batch[0] below.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<list::Set<ItemPtr>>(batch[0]));
  h.check(batch);
  EXPECT_EQ(embedded_body(h.msg("$a").in_reply_to->event), "from the server");
  // No event plus an error text puts the reply into the failed state, which shows the reason
  // instead of waiting on.
  h.check(h.reducer.reply_loaded("$gone", std::nullopt, "not found"));
  EXPECT_EQ(embedded_body(h.msg("$b").in_reply_to->event), "<failed not found>");
  // The fetched event is not an item of the timeline.
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$a", "$b"}));
}

TEST(ReducerThreads, LiveFocusHidesRepliesAndSummarisesThem) {
  Harness h;
  h.live({text("$root", kAlice, "topic"), threaded("$t1", kBob, "first", "$root"), text("$main", kAlice, "main")});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$root", "$main"}));
  auto summary = *h.msg("$root").thread_summary;
  EXPECT_EQ(summary.num_replies, 1u);
  EXPECT_EQ(embedded_body(summary.latest_event), "first");
  // The summary on the root changes with each hidden reply: the count goes from 1 to 2 and the
  // latest event from $t1 to $t2.
  h.live({threaded("$t2", kCarol, "second", "$root")});
  summary = *h.msg("$root").thread_summary;
  EXPECT_EQ(summary.num_replies, 2u);
  EXPECT_EQ(embedded_body(summary.latest_event), "second");
}

TEST(ReducerThreads, BundledSummaryThenKeptLive) {
  Harness h;
  auto root = text("$root", kAlice, "topic");
  // The server's own summary comes bundled with the root. Its five replies are not loaded here, so
  // the count can only come from this entry.
  root["unsigned"] = {{"m.relations", {{"m.thread", {{"count", 5}, {"latest_event", threaded("$t5", kBob, "fifth", "$root")}}}}}};
  h.older({root});
  auto summary = *h.msg("$root").thread_summary;
  EXPECT_EQ(summary.num_replies, 5u);
  EXPECT_EQ(embedded_body(summary.latest_event), "fifth");
  h.live({threaded("$t6", kCarol, "sixth", "$root")});
  summary = *h.msg("$root").thread_summary;
  // The new reply is added to the bundled count, 5 + 1 = 6, rather than starting again from the
  // replies actually received.
  EXPECT_EQ(summary.num_replies, 6u);
  EXPECT_EQ(embedded_body(summary.latest_event), "sixth");
}

TEST(ReducerThreads, ThreadFocusShowsTheRootAndItsReplies) {
  auto s = settings(FocusKind::thread);
  // The thread focus needs its root named as well, since that id selects the events that get rows.
  s.thread_root = "$root";
  Harness h(s);
  // $x1 belongs to a thread on $main, so it checks that replies are picked by their root and not
  // just for being threaded.
  h.live({text("$root", kAlice, "topic"), text("$main", kAlice, "main"), threaded("$t1", kBob, "first", "$root"),
          threaded("$x1", kBob, "other thread", "$main")});
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$root", "$t1"}));
  EXPECT_EQ(h.msg("$t1").thread_root, "$root");
  // Older replies paged in later still come after the root.
  h.older({threaded("$t0", kCarol, "zeroth", "$root")}, true);
  // The root came in live and $t0 through an older page, yet the root stays on top. The start row
  // comes from the true passed with that page.
  EXPECT_EQ(h.shape(), (std::vector<std::string>{"start", "day", "$root", "$t0", "$t1"}));
  // The fallback reply to the root is not a reply.
  EXPECT_FALSE(h.msg("$t1").in_reply_to);
}

}  // namespace
}  // namespace matrix::timeline::testing
