/*
 * Checks which event is chosen for a preview, how later edits and redactions change it, and that
 * its stored JSON form reads back equal. A last test covers who sent an invitation and when. The
 * timelines are short lists written oldest first, the order latest_event relies on to tell what
 * came later.
 */
#include "matrix/room/latest_event.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

const std::string me = "@me:x";

TEST(LatestEvent, SkipsReactionsRedactionsEditsAndStateAndAppliesTheEdit) {
  const RoomState state({member_event("@bob:x", "join", "Bob"), member_event(me, "join", "Me")});
  // Going backwards, everything after "$2" is passed over, so the walk stops there. Going forwards
  // again, Bob's edit applies, Eve's is ignored, and the last redaction names "$1", which leaves
  // "$2" untouched.
  const std::vector<json> events = {
      message_event("$1", "@bob:x", "first", 100),
      message_event("$2", "@bob:x", "typo", 200),
      edit_event("$3", "@bob:x", "$2", "fixed"),
      edit_event("$4", "@eve:x", "$2", "hijacked"),  // edits count only from the sender
      reaction_event("$5", me, "$2"),
      member_event("@carol:x", "join"),
      redaction_event("$6", me, "$1"),
  };
  const auto latest = latest_event(events, state, me);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->event_id, "$2");
  EXPECT_EQ(latest->ts, 200u);
  EXPECT_TRUE(latest->edited);
  EXPECT_FALSE(latest->redacted);
  EXPECT_FALSE(latest->is_own);
  EXPECT_EQ(latest->event["content"]["body"], "fixed");
  ASSERT_TRUE(latest->sender_profile);
  EXPECT_EQ(latest->sender_profile->display_name, "Bob");

  // A redacted message stays the latest, with its content gone.
  std::vector<json> redacted = events;
  // The edit is still in the list, so this also shows that a redaction wins over an edit already
  // seen.
  redacted.push_back(redaction_event("$7", "@bob:x", "$2"));
  const auto after_redaction = latest_event(redacted, state, me);
  ASSERT_TRUE(after_redaction);
  EXPECT_EQ(after_redaction->event_id, "$2");
  EXPECT_TRUE(after_redaction->redacted);
  EXPECT_FALSE(after_redaction->edited);
  EXPECT_EQ(after_redaction->event["content"], json::object());
}

TEST(LatestEvent, KindsThatQualifyAndOwnMessages) {
  const RoomState state;
  struct Case {
    std::string type;
    bool qualifies;
  };
  const Case cases[] = {{"m.room.message", true},  {"m.sticker", true},      {"m.room.encrypted", true},
                        {"m.poll.start", true},    {"m.call.invite", true},  {"m.reaction", false},
                        {"m.room.redaction", false}, {"m.poll.response", false}, {"m.room.topic", false},
                        {"com.example.custom", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json e = message_event("$x", "@bob:x", "x");
    // Only the type changes between cases, so nothing else can decide the outcome.
    e["type"] = c.type;
    EXPECT_EQ(latest_event({e}, state, me).has_value(), c.qualifies);
  }
  json encrypted_reaction = {{"type", "m.room.encrypted"}, {"event_id", "$er"}, {"sender", "@bob:x"},
                             {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$1"}}}}}};
  // The two are dropped at different points: the reaction fails can_be_latest_event, while the
  // edit passes that check and is skipped because it replaces another event.
  json encrypted_edit = encrypted_reaction;
  encrypted_edit["content"]["m.relates_to"]["rel_type"] = "m.replace";
  EXPECT_FALSE(latest_event({encrypted_reaction, encrypted_edit}, state, me));

  const auto own = latest_event({message_event("$1", me, "mine")}, state, me);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_own);
  EXPECT_FALSE(own->sender_profile);  // no member event stored: no profile, and no waiting for one
  EXPECT_FALSE(latest_event({}, state, me));
  EXPECT_FALSE(latest_event({reaction_event("$r", "@b:x", "$1")}, state, me));
}

TEST(LatestEvent, StoredFormReadsBackTheSame) {
  const RoomState state({member_event("@bob:x", "join", "Bob")});
  const auto latest = latest_event({message_event("$1", "@bob:x", "hi", 5)}, state, me);
  ASSERT_TRUE(latest);
  // This conversion runs to_json and the get below runs from_json, so a field handled by only one
  // of them would show up as a difference.
  const json stored = *latest;
  EXPECT_EQ(stored.get<LatestEvent>(), *latest);
  // Has no profile and a zero timestamp, to cover the form in which "sender_profile" is left out.
  LatestEvent bare;
  bare.event = message_event("$2", me, "x");
  bare.event_id = "$2";
  bare.sender = me;
  EXPECT_EQ(json(bare).get<LatestEvent>(), bare);
}

TEST(LatestInvite, InviterAndTimeFromTheOwnMemberEvent) {
  json invite = member_event(me, "invite");
  invite["sender"] = "@bob:x";
  invite["origin_server_ts"] = 1234;
  EXPECT_EQ(latest_invite(RoomState({invite}), me), (LatestInvite{"@bob:x", 1234}));
  // A missing time must not hide the invitation; it only reads as 0.
  invite.erase("origin_server_ts");
  EXPECT_EQ(latest_invite(RoomState({invite}), me), (LatestInvite{"@bob:x", 0}));
  // Having an own member event is not enough: its membership must be "invite".
  EXPECT_EQ(latest_invite(RoomState({member_event(me, "join")}), me), std::nullopt);
  EXPECT_EQ(latest_invite(RoomState{}, me), std::nullopt);
}

}  // namespace
}  // namespace matrix::room
