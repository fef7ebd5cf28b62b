/*
 * Runs the counting, the choice of receipt and the push context over small hand-built timelines.
 * The counting tests pass a read position directly and mostly use a fixed context, while the last
 * test builds its context from room state through push_context. Expected counts read as messages,
 * notifications, mentions.
 */
#include "matrix/room/unread.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

const std::string me = "@me:x";

// Leaves power_levels unset; the test with a room mention, which depends on them, goes through
// push_context instead.
push::PushContext context_for(std::uint64_t members) {
  push::PushContext c;
  c.room_id = "!r:x";
  c.own_user_id = me;
  c.own_display_name = "Mia";
  c.member_count = members;
  return c;
}

// The body does not contain the display name, so a highlight has to come from the user id listed
// in m.mentions.
json mention(const std::string& id) {
  json e = message_event(id, "@bob:x", "hey");
  e["content"]["m.mentions"] = {{"user_ids", {me}}};
  return e;
}

TEST(UnreadCounts, CountsAfterTheReadPositionWithThePushRules) {
  const push::Ruleset rules = push::server_default_ruleset(me);
  // A notice separates the first two counts: it is an unread message, but the default rules do not
  // notify for it.
  json notice = message_event("$notice", "@bot:x", "build ok");
  notice["content"]["msgtype"] = "m.notice";
  // This event carries its own redaction marker, whereas "$8" below is withdrawn only by the later
  // "$9"; together they exercise both ways unread_counts drops an event.
  json redacted = message_event("$gone", "@bob:x", "");
  redacted["content"] = json::object();
  redacted["unsigned"] = {{"redacted_because", json::object()}};
  const std::vector<json> events = {
      message_event("$1", "@bob:x", "old"),
      message_event("$2", "@bob:x", "read up to here"),
      message_event("$3", "@bob:x", "new one"),
      mention("$4"),
      message_event("$5", "@carol:x", "ask Mia"),  // display name: a mention
      edit_event("$6", "@bob:x", "$3", "new one!"),
      reaction_event("$7", "@carol:x", "$3"),
      notice,
      redacted,
      message_event("$8", "@bob:x", "oops"),
      redaction_event("$9", "@bob:x", "$8"),
      member_event("@dave:x", "join"),
  };
  struct Case {
    const char* what;
    std::optional<std::string> read_up_to;
    UnreadCounts expected;
  };
  // After "$2", the messages are "$3", "$4", "$5" and the notice; all but the notice notify, and
  // "$4" and "$5" highlight, giving 4, 3, 2. An unknown or absent position adds "$1" and "$2",
  // hence 6, 5, 2.
  const Case cases[] = {
      {"after $2", "$2", {4, 3, 2}},
      {"after $4", "$4", {2, 1, 1}},
      {"everything read", "$dave-join", {0, 0, 0}},
      {"receipt older than every event", "$ancient", {6, 5, 2}},
      {"no receipt", std::nullopt, {6, 5, 2}},
  };
  // The final join gets a known id so that it can be the read position with nothing after it.
  std::vector<json> with_join_id = events;
  with_join_id.back()["event_id"] = "$dave-join";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ten members keep the default one-to-one rules, which require exactly two, out of these
    // results.
    EXPECT_EQ(unread_counts(with_join_id, c.read_up_to, rules, context_for(10)), c.expected);
  }
}

TEST(UnreadCounts, OwnMessageReadsTheRoomAndOneToOneRoomsNotifyEncrypted) {
  const push::Ruleset rules = push::server_default_ruleset(me);
  const json encrypted = {{"type", "m.room.encrypted"}, {"event_id", "$e"}, {"sender", "@bob:x"},
                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}};
  const std::vector<json> events = {message_event("$1", "@bob:x", "hi"), message_event("$2", me, "hello"), encrypted};
  EXPECT_EQ(unread_counts(events, "$1", rules, context_for(2)), (UnreadCounts{1, 1, 0}));
  // The user's own "$2" lies after the receipt at "$1", so both calls start at the encrypted
  // event. With two members it notifies without highlighting.
  EXPECT_EQ(unread_counts(events, std::nullopt, rules, context_for(2)), (UnreadCounts{1, 1, 0}));

  // A muted room still counts unread messages, but nothing notifies.
  push::Ruleset muted = rules;
  // The rule gets no actions, so a match ends evaluation without notifying.
  push::PushRule mute;
  mute.rule_id = "!r:x";
  mute.conditions = {push::EventMatch{"room_id", "!r:x"}};
  // Placed second among the overrides, ahead of the default mention rules, since the first
  // matching rule decides; otherwise "$2" would still notify and highlight.
  muted.override_rules.insert(muted.override_rules.begin() + 1, mute);
  EXPECT_EQ(unread_counts({message_event("$1", "@bob:x", "hi"), mention("$2")}, std::nullopt, muted, context_for(5)),
            (UnreadCounts{2, 0, 0}));
}

TEST(UnreadCounts, OwnReceiptIsTheNewestInTheTimeline) {
  const std::vector<json> events = {message_event("$1", "@b:x", "a"), message_event("$2", "@b:x", "b"),
                                    message_event("$3", "@b:x", "c")};
  using R = store::Receipt;
  const std::vector<R> receipts = {
      R{"m.read", me, "$1", std::nullopt, 300},
      R{"m.read.private", me, "$2", std::nullopt, 100},  // older by time, newer in the timeline
      R{"m.read", "@b:x", "$3", std::nullopt, 500},      // someone else's
      R{"m.read", me, "$3", std::string("$thread"), 600},  // in a thread
  };
  // Only the first two receipts qualify, and "$2" at index 1 beats "$1" at index 0 despite its
  // lower timestamp.
  EXPECT_EQ(own_read_receipt(receipts, events, me), "$2");
  // Neither id is in the timeline, so time decides: 9 is later than 5.
  EXPECT_EQ(own_read_receipt({R{"m.read", me, "$0", std::nullopt, 5}, R{"m.read", me, "$00", std::nullopt, 9}}, events, me),
            "$00");
  EXPECT_EQ(own_read_receipt({R{"m.read", me, "$3", std::string("main"), 1}}, events, me), "$3");
  EXPECT_EQ(own_read_receipt({}, events, me), std::nullopt);
}

TEST(UnreadCounts, ContextFromTheRoomDrivesMentionsByNameAndRoomMentions) {
  // The user's display name, the member count and the power levels all come from the room itself.
  const RoomState state({member_event(me, "join", "Mia"), member_event("@bob:x", "join", "Bob"),
                         state_event("m.room.power_levels", "", {{"users", {{"@bob:x", 50}}}})});
  // Only the id is filled in, so the expected member count of 2 reflects the two joins in the
  // state.
  store::RoomInfo info;
  info.room_id = "!r:x";
  // Kept in a named variable because the context stores only its address, which the evaluation
  // below still uses.
  const PowerLevels levels = power_levels(state);
  const push::PushContext context = push_context(state, info, me, levels);
  EXPECT_EQ(context.room_id, "!r:x");
  EXPECT_EQ(context.own_display_name, "Mia");
  EXPECT_EQ(context.member_count, 2u);

  // Bob's level of 50 meets the default level needed to notify the whole room, so this mention
  // highlights; "hi mia" also shows that the name matches regardless of case.
  json room_mention = message_event("$2", "@bob:x", "all of you");
  room_mention["content"]["m.mentions"] = {{"room", true}};
  const std::vector<json> events = {message_event("$1", "@bob:x", "hi mia"), room_mention};
  // One-to-one: both notify; the name and the @room by a moderator highlight.
  EXPECT_EQ(unread_counts(events, std::nullopt, push::server_default_ruleset(me), context), (UnreadCounts{2, 2, 2}));
}

}  // namespace
}  // namespace matrix::room
