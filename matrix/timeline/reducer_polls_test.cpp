/*
 * Checks how the reducer turns a poll start, its responses and its end into a list of voters per
 * answer. The tests build raw JSON events, feed them through a Harness and read the Poll back from
 * the row of $poll. The response and end builders refer to the fixed id $poll, so the start must
 * carry that id for them to reach it. In the table test the start goes in first and the follow-up
 * events in a second batch, and the outcome is compared as text through tally().
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

// Offers the answers a, b and c in that order at time kT0, which is why the votes in the cases are
// timed from kT0 + 1 on. The selection limit is only written into the event; applying it is left
// to the reducer.
json poll_start(std::string id, std::string sender, int max_selections = 1) {
  json answers = json::array();
  for (auto a : {"a", "b", "c"}) answers.push_back({{"m.id", a}, {"m.text", std::string("answer ") + a}});
  return event(std::move(id), "m.poll.start", std::move(sender),
               {{"m.poll", {{"kind", "m.poll.disclosed"}, {"max_selections", max_selections},
                            {"question", {{"m.text", "Lunch?"}}}, {"answers", answers}}},
                {"m.text", "Lunch?"}},
               kT0);
}
// The chosen ids sit directly in the content under m.selections. ts matters, since of two
// responses by one voter the later one counts, whatever order they arrive in.
json vote(std::string id, std::string sender, std::vector<std::string> answers, Timestamp ts) {
  return event(std::move(id), "m.poll.response", std::move(sender),
               {{"m.selections", answers}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$poll"}}}}, ts);
}
// The same vote in another shape: the ids are nested one level deeper, under a key equal to the
// event type, and are called answers.
json unstable_vote(std::string id, std::string sender, std::vector<std::string> answers, Timestamp ts) {
  return event(std::move(id), "org.matrix.msc3381.poll.response", std::move(sender),
               {{"org.matrix.msc3381.poll.response", {{"answers", answers}}},
                {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$poll"}}}},
               ts);
}
// Carries no result, only the reference to the poll. The sender decides whether the end is
// accepted, and ts decides which responses come too late.
json poll_end(std::string id, std::string sender, Timestamp ts) {
  return event(std::move(id), "m.poll.end", std::move(sender),
               {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$poll"}}}}, ts);
}

// "a:voter,voter;b:voter" over the answers with votes.
std::string tally(const Poll& poll) {
  std::string out;
  // An answer held with no voters would print as a bare "b:", so the expected strings also check
  // that votes has no empty entries.
  for (const auto& [id, voters] : poll.votes) {
    if (!out.empty()) out += ";";
    out += id + ":";
    // Keeps the part between the leading @ and the colon: in @alice:example.org the colon is at
    // index 6, so substr(1, 5) gives alice.
    for (std::size_t i = 0; i < voters.size(); ++i) out += (i ? "," : "") + voters[i].substr(1, voters[i].find(':') - 1);
  }
  return out;
}

TEST(ReducerPolls, Tallies) {
  struct Case {
    const char* name;
    int max_selections;
    std::vector<json> events;
    std::string tally;
    bool ended;
  };
  // In the case of responses after the end, the end is at kT0 + 5, so Bob's vote at + 6 and
  // Alice's change to c at + 7 are both dropped and her first vote for a stands.
  const std::vector<Case> cases = {
      {"one vote each", 1, {vote("$v1", kAlice, {"a"}, kT0 + 1), vote("$v2", kBob, {"b"}, kT0 + 2)}, "a:alice;b:bob",
       false},
      {"the latest response of a voter counts", 1,
       {vote("$v1", kAlice, {"a"}, kT0 + 1), vote("$v2", kAlice, {"c"}, kT0 + 3)}, "c:alice", false},
      {"latest by time even when received first", 1,
       {vote("$v2", kAlice, {"c"}, kT0 + 3), vote("$v1", kAlice, {"a"}, kT0 + 1)}, "c:alice", false},
      {"answers not in the poll are dropped", 1, {vote("$v1", kAlice, {"zzz", "b"}, kT0 + 1)}, "b:alice", false},
      {"a response naming no known answer clears the vote", 1,
       {vote("$v1", kAlice, {"a"}, kT0 + 1), vote("$v2", kAlice, {"nope"}, kT0 + 2)}, "", false},
      {"only max_selections answers count", 2, {vote("$v1", kAlice, {"a", "b", "c"}, kT0 + 1)}, "a:alice;b:alice",
       false},
      {"the unstable response form counts", 1, {unstable_vote("$v1", kBob, {"a"}, kT0 + 1)}, "a:bob", false},
      {"responses after the end do not count", 1,
       {vote("$v1", kAlice, {"a"}, kT0 + 1), poll_end("$end", kAlice, kT0 + 5), vote("$v2", kBob, {"b"}, kT0 + 6),
        vote("$v3", kAlice, {"c"}, kT0 + 7)},
       "a:alice", true},
      {"an end from a foreign user is ignored", 1,
       {vote("$v1", kAlice, {"a"}, kT0 + 1), poll_end("$end", kBob, kT0 + 5), vote("$v2", kCarol, {"b"}, kT0 + 6)},
       "a:alice;b:carol", false},
      {"an end from a moderator counts", 1,
       {poll_end("$end", kMod, kT0 + 5), vote("$v2", kCarol, {"b"}, kT0 + 6)}, "", true},
      {"a redacted response does not count", 1,
       {vote("$v1", kBob, {"a"}, kT0 + 1), redaction("$r", kBob, "$v1")}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as $v1 and $poll, so each needs a reducer of its own.
    Harness h;
    h.live({poll_start("$poll", kAlice, c.max_selections)});
    h.live(c.events);
    const auto& poll = std::get<Poll>(h.msg("$poll").kind);
    EXPECT_EQ(tally(poll), c.tally);
    EXPECT_EQ(poll.end_time.has_value(), c.ended);
    // Responses, ends and redactions change the poll's row but add no rows themselves.
    EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$poll"}));
  }
}

TEST(ReducerPolls, TheStartIsRead) {
  Harness h;
  // Passes 2 instead of the default 1, so a limit that was not read from the event would show.
  h.live({poll_start("$poll", kAlice, 2)});
  const auto& poll = std::get<Poll>(h.msg("$poll").kind);
  EXPECT_EQ(poll.question, "Lunch?");
  EXPECT_EQ(poll.kind, PollKind::disclosed);
  EXPECT_EQ(poll.max_selections, 2u);
  ASSERT_EQ(poll.answers.size(), 3u);
  EXPECT_EQ(poll.answers[1].id, "b");
  EXPECT_EQ(poll.answers[1].text, "answer b");
}

}  // namespace
}  // namespace matrix::timeline::testing
