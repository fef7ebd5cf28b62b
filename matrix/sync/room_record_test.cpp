/*
 * Runs hand-built sync timelines through next_room_record and checks the record that comes out.
 * Small builders make raw event JSON, room_update wraps a timeline and its required state into one
 * room's update, and known_room supplies the record that the response is applied to. The first
 * test covers the latest event, its sender's name, its shown body and the room's recency; the
 * second covers highlights from "@room". Both are tables whose rows are independent of one
 * another, so a new case needs only a new row.
 */
#include "matrix/sync/room_record.hpp"

#include <gtest/gtest.h>

#include "matrix/store/room_info_codec.hpp"

namespace matrix::sync {
namespace {

using nlohmann::json;
using store::RoomInfo;

// Passed as the own user id; the row with the own join depends on the member event's state key
// being this same string.
const std::string me = "@me:example.org";
const std::string room_id = "!r:example.org";

// The timestamp matters as much as the body: the tables expect it back as the room's recency when
// this is the newest message.
json message(const std::string& id, const std::string& sender, const std::string& body, std::uint64_t ts) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The top-level body has the "* " fallback while m.new_content has the plain text. A row that
// expects "uno" therefore fails if the fallback "* uno" is shown instead.
json edit(const std::string& id, const std::string& sender, const std::string& target, const std::string& body,
          std::uint64_t ts) {
  return {{"type", "m.room.message"},
          {"event_id", id},
          {"sender", sender},
          {"origin_server_ts", ts},
          {"content",
           {{"msgtype", "m.text"},
            {"body", "* " + body},
            {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}}}};
}

// The sender is a fixed third user, neither the author of the target nor the own user. The rows
// expect the redaction to take effect all the same, whereas an edit counts only when it comes from
// the message's own author.
json redaction(const std::string& id, const std::string& target, std::uint64_t ts) {
  return {{"type", "m.room.redaction"}, {"event_id", id}, {"sender", "@mod:example.org"},
          {"origin_server_ts", ts}, {"redacts", target}, {"content", json::object()}};
}

json reaction(const std::string& id, const std::string& target, std::uint64_t ts) {
  return {{"type", "m.reaction"},
          {"event_id", id},
          {"sender", "@bob:example.org"},
          {"origin_server_ts", ts},
          {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "+"}}}}}};
}

// Without a name the displayname key is left out altogether, which is how a member with no display
// name looks. The event id is built from the user id, so two member events of one user would share
// an id. The default time of 1 keeps required state older than the timeline messages.
json member(const std::string& user, const std::optional<std::string>& name, std::uint64_t ts = 1) {
  json content{{"membership", "join"}};
  if (name) content["displayname"] = *name;
  return {{"type", "m.room.member"}, {"state_key", user}, {"event_id", "$m" + user}, {"sender", user},
          {"origin_server_ts", ts}, {"content", content}};
}

// The test room's part of a response.
RoomUpdate room_update(const std::vector<json>& timeline, const std::vector<json>& required_state) {
  // Only these three fields are filled; the tests set heroes and the joined count themselves where
  // a row needs them.
  RoomUpdate update;
  update.room_id = room_id;
  update.timeline = timeline;
  update.required_state = required_state;
  return update;
}

// The record before: its latest event was sent by `sender`, named `name`.
RoomInfo known_room(const std::string& sender, std::optional<std::string> name) {
  // Recency and the latest event's time are both 50, and the timeline events in the tables are
  // later than that, so a recency of 50 afterwards means that nothing moved the room.
  RoomInfo info;
  info.room_id = room_id;
  info.membership = store::Membership::joined;
  info.recency = 50;
  // The event is kept as serialized text beside its id, sender, name and time. The rows with an
  // edit or redaction of "$old" need that text to match the id.
  info.latest_event = store::LatestEvent{"$old", sender, std::move(name), 50,
                                         store::event_text(message("$old", sender, "old", 50))};
  return info;
}

// The rows fix the order in which a sender's name is looked up: member events of the response,
// then the heroes, then the name from the record before, if no other sender's message came
// between. In the first row "$1" at 100 and "$2" at 110 are messages and "$3" at 120 is a
// reaction, so "$2" is the latest event, Dave's name comes from the required state, and recency
// stops at 110.
TEST(RoomRecord, TheLatestEventFollowsTheTimeline) {
  const std::string bob = "@bob:example.org", carol = "@carol:example.org", dave = "@dave:example.org";
  struct Case {
    const char* what;
    RoomInfo before;
    std::vector<json> timeline;
    std::vector<json> required_state = {};
    std::vector<store::Hero> heroes = {};
    // The latest event afterwards: its id, sender name and shown body ("" for a redacted one).
    std::string id;
    // nullopt expects that no name is recorded, which is the right result when the response and
    // the record before give none that still holds.
    std::optional<std::string> name;
    std::string body;
    // Kept apart from the latest event because the two can differ: the message without an id
    // leaves "$1" as latest but lifts recency to 130, and the own join lifts it to 140 while
    // "$old" stays. Edits and redactions at 120 do not lift it.
    std::uint64_t recency;
  } cases[] = {
      {"the last message, named by the response's member state", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), message("$2", dave, "two", 110), reaction("$3", "$2", 120)},
       {member(dave, "Dave")}, {}, "$2", "Dave", "two", 110},
      {"a member event in the timeline names the sender too", known_room(bob, "Bob"),
       {member(carol, "Caroline", 90), message("$1", carol, "one", 100)}, {}, {}, "$1", "Caroline", "one", 100},
      {"the heroes name the sender when the member state does not", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100)}, {}, {store::Hero{carol, "Carol C", {}}}, "$1", "Carol C", "one", 100},
      {"a member without a display name has none, whatever the heroes say", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100)}, {member(carol, std::nullopt)}, {store::Hero{carol, "Carol C", {}}}, "$1",
       std::nullopt, "one", 100},
      {"the sender of the latest event before keeps its name", known_room(bob, "Bob"),
       {message("$1", bob, "one", 100), message("$2", bob, "two", 110)}, {}, {}, "$2", "Bob", "two", 110},
      {"a name is not carried past another sender's message", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), message("$2", bob, "two", 110)}, {}, {}, "$2", std::nullopt, "two", 110},
      {"a name is not carried past another sender's message named in the response", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), message("$2", bob, "two", 110)}, {member(carol, "Carol")}, {}, "$2",
       std::nullopt, "two", 110},
      {"a message without an id is passed over", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), json{{"type", "m.room.message"}, {"sender", dave},
                                               {"origin_server_ts", std::uint64_t{130}}, {"content", {{"body", "x"}}}}},
       {member(carol, "Carol")}, {}, "$1", "Carol", "one", 130},
      {"an edit after the latest message shows its new content", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), edit("$e", carol, "$1", "uno", 120)}, {}, {}, "$1", std::nullopt, "uno",
       100},
      {"an edit by someone else is not shown", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), edit("$e", dave, "$1", "uno", 120)}, {}, {}, "$1", std::nullopt, "one", 100},
      {"an edit of an earlier message changes nothing", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), message("$2", carol, "two", 110), edit("$e", carol, "$1", "uno", 120)}, {},
       {}, "$2", std::nullopt, "two", 110},
      {"an edit before the latest message is overtaken by it", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), edit("$e", carol, "$1", "uno", 105), message("$2", carol, "two", 110)}, {},
       {}, "$2", std::nullopt, "two", 110},
      {"without new messages an edit changes the latest event before", known_room(bob, "Bob"),
       {edit("$e", bob, "$old", "new", 120)}, {}, {}, "$old", "Bob", "new", 50},
      {"without new messages a redaction marks the latest event before", known_room(bob, "Bob"),
       {redaction("$x", "$old", 120)}, {}, {}, "$old", "Bob", "", 50},
      {"a redaction after the latest message marks it", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), redaction("$x", "$1", 120)}, {member(carol, "Carol")}, {}, "$1", "Carol", "",
       100},
      {"a redaction before the latest message is overtaken by it", known_room(bob, "Bob"),
       {message("$1", carol, "one", 100), redaction("$x", "$1", 105), message("$2", carol, "two", 110)}, {}, {}, "$2",
       std::nullopt, "two", 110},
      {"the own join moves the room up without being its latest event", known_room(bob, "Bob"),
       {member(me, "Me", 140)}, {}, {}, "$old", "Bob", "old", 140},
  };
  for (const Case& c : cases) {
    // Puts the row's description into failure messages, since the expectations below share the
    // same source lines for all rows.
    SCOPED_TRACE(c.what);
    RoomUpdate update = room_update(c.timeline, c.required_state);
    update.heroes = c.heroes;
    RoomInput input;
    input.update = &update;
    // new_events and push_rules stay null here, so the latest event has to come from the update's
    // timeline alone. The nullopt says that the direct rooms did not change.
    const RoomInfo after = next_room_record(c.before, true, input, me, std::nullopt);
    // An ASSERT, not an EXPECT, because the next lines dereference the latest event; a failure
    // here ends the test with the remaining rows unrun.
    ASSERT_TRUE(after.latest_event);
    EXPECT_EQ(after.latest_event->event_id, c.id);
    EXPECT_EQ(after.latest_event->sender_name, c.name);
    const json shown = after.latest_event->event();
    // An empty body in a row stands for a redacted event, which is recognised by the
    // redacted_because entry under unsigned and not by its text.
    if (c.body.empty())
      EXPECT_TRUE(shown["unsigned"].contains("redacted_because")) << shown.dump();
    else
      EXPECT_EQ(shown["content"].value("body", ""), c.body) << shown.dump();
    EXPECT_EQ(after.recency, c.recency);
  }
}

// "@room" highlights only from a sender the power levels allow to notify the room, as the last
// power-levels event of the response (the required state after the timeline) gives them.
TEST(RoomRecord, RoomMentionsFollowThePowerLevelsTheResponseCarries) {
  const std::string carol = "@carol:example.org", dave = "@dave:example.org";
  // No notifications entry is given, so the level needed for "@room" is the default of 50. A user
  // who is not listed has users_default, which is 0.
  auto levels = [](const json& users, std::uint64_t ts) {
    return json{{"type", "m.room.power_levels"}, {"state_key", ""}, {"event_id", "$pl" + std::to_string(ts)},
                {"sender", "@admin:example.org"}, {"origin_server_ts", ts},
                {"content", {{"users", users}, {"users_default", 0}}}};
  };
  // The creator is neither Carol nor Dave, so creating the room gives them no power in the rows.
  const json create{{"type", "m.room.create"}, {"state_key", ""}, {"event_id", "$create"},
                    {"sender", "@admin:example.org"}, {"origin_server_ts", std::uint64_t{1}},
                    {"content", {{"room_version", "10"}}}};
  const push::Ruleset rules = push::ruleset_from_account_data(std::nullopt, me);
  struct Case {
    const char* what;
    // In the first row the timeline's levels give Dave 50 and the later ones in the required state
    // give Carol 50. Carol's "@room" is expected to highlight, which shows that the required state
    // wins.
    std::vector<json> timeline, required_state;
    std::uint64_t mentions;
  } cases[] = {
      {"allowed by the levels in the required state",
       {levels({{dave, 50}}, 5), message("$1", carol, "@room hello", 100)},
       {create, levels({{carol, 50}}, 6)}, 1},
      {"not allowed", {message("$1", dave, "@room hello", 100)}, {create, levels({{carol, 50}}, 6)}, 0},
      {"without power levels in the response nothing allows it",
       {message("$1", carol, "@room hello", 100)}, {create}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomUpdate update = room_update(c.timeline, c.required_state);
    // With three joined members, push rules meant for rooms of exactly two do not match.
    update.joined_count = 3;
    RoomInput input;
    input.update = &update;
    // Points at the update's own timeline, so its events all count as unseen. The input holds
    // plain pointers, and update must outlive the call.
    input.new_events = &update.timeline;
    input.push_rules = &rules;
    const RoomInfo after = next_room_record(known_room(dave, std::nullopt), true, input, me, std::nullopt);
    EXPECT_EQ(after.highlight_count, c.mentions);
    // One unread message in each row, whether it highlights or not: the power-levels event in the
    // first row's timeline is not counted.
    EXPECT_EQ(after.unread_messages, 1u);
  }
}

}  // namespace
}  // namespace matrix::sync
