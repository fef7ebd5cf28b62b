/*
 * Tests the notification decision with a table of events and facts, then the helpers that derive
 * those facts from a room. The table starts from group() or direct(), whose switches allow a
 * notification, and changes one fact at a time through with(). A case that expects nothing thus
 * has a single reason for it.
 */
#include "src/notify/notification.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using nlohmann::json;

// Facts built by group() treat this id as the user, so events from bob notify and events from me
// do not.
const std::string me = "@alice:example.org";
const std::string bob = "@bob:example.org";

json message(const std::string& sender, json content) {
  return {{"type", "m.room.message"}, {"sender", sender}, {"event_id", "$1"}, {"content", std::move(content)}};
}
json text(const std::string& sender, const std::string& body) {
  return message(sender, {{"msgtype", "m.text"}, {"body", body}});
}

// The switches keep their defaults: enabled, not focused, with sound. The title and the sender's
// name are both set, so a layout that picks the wrong one shows up.
NotificationFacts group() {
  NotificationFacts f;
  f.own_user_id = me;
  f.room_title = "Weekend plans";
  f.sender_name = "Bob";
  return f;
}
// Keeps the room title from group(), which lets the cases show that a direct chat ignores it.
NotificationFacts direct() {
  NotificationFacts f = group();
  f.direct = true;
  return f;
}
// Takes the facts by value and returns the changed copy, so cases cannot affect each other. The
// lambda must take its argument by reference for the change to stick.
template <typename F>
NotificationFacts with(NotificationFacts f, F change) {
  change(f);
  return f;
}

TEST(ComposeNotification, TitleBodyAndSoundOrNothing) {
  // The content is an object, so it is the redacted_because entry and not the check for missing
  // content that has to stop this event.
  const json redacted = {{"type", "m.room.message"},
                         {"sender", bob},
                         {"content", json::object()},
                         {"unsigned", {{"redacted_because", {{"type", "m.room.redaction"}}}}}};
  // An event still of type m.room.encrypted stands for one that could not be decrypted. Its
  // content is not looked at; the type alone selects the notice.
  const json undecryptable = {{"type", "m.room.encrypted"},
                              {"sender", bob},
                              {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}}}};
  const json reaction = {{"type", "m.reaction"},
                         {"sender", bob},
                         {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$1"}, {"key", "👍"}}}}}};
  // The state_key is empty on purpose: its presence is what marks a state event, not its value.
  const json state = {{"type", "m.room.name"}, {"sender", bob}, {"state_key", ""}, {"content", {{"name", "New"}}}};
  // The two bodies differ, and "there" occurs only in the formatted one. The expected "hi there"
  // therefore proves that the text comes from the HTML with its tags removed, not from the raw
  // body with its asterisks.
  const json html = message(bob, {{"msgtype", "m.text"},
                                  {"body", "**hi**"},
                                  {"format", "org.matrix.custom.html"},
                                  {"formatted_body", "<strong>hi</strong> there"}});

  struct Case {
    const char* what;
    json event;
    NotificationFacts facts;
    std::optional<shell::Notification> expected;
  };
  using N = shell::Notification;
  const Case cases[] = {
      {"direct chat: the sender names it, the preview is the body", text(bob, "Lunch?"), direct(),
       N{"Bob", "Lunch?", true}},
      {"group room: the room names it, the body says who", text(bob, "Lunch?"), group(),
       N{"Weekend plans", "Bob: Lunch?", true}},
      {"an HTML message shows its plain text", html, group(), N{"Weekend plans", "Bob: hi there", true}},
      {"an image shows its preview", message(bob, {{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://x/y"}}),
       direct(), N{"Bob", "🖼 Photo", true}},
      {"undecryptable", undecryptable, group(), N{"Weekend plans", "Bob: 🔒 New encrypted message", true}},
      {"undecryptable in a direct chat", undecryptable, direct(), N{"Bob", "🔒 New encrypted message", true}},
      {"a sender without a name is named by the user id", text(bob, "Hi"),
       with(group(), [](auto& f) { f.sender_name = bob; }), N{"Weekend plans", "@bob:example.org: Hi", true}},
      {"sound off: no sound asked for", text(bob, "Hi"), with(direct(), [](auto& f) { f.sound = false; }),
       N{"Bob", "Hi", false}},
      {"own message (also from another device)", text(me, "Hi"), group(), std::nullopt},
      {"notifications switched off", text(bob, "Hi"), with(group(), [](auto& f) { f.enabled = false; }), std::nullopt},
      {"window focused", text(bob, "Hi"), with(direct(), [](auto& f) { f.focused = true; }), std::nullopt},
      {"redacted message", redacted, group(), std::nullopt},
      {"reaction", reaction, group(), std::nullopt},
      {"state change", state, group(), std::nullopt},
      {"no sender", json{{"type", "m.room.message"}, {"content", {{"msgtype", "m.text"}, {"body", "x"}}}}, group(),
       std::nullopt},
      {"message without content", json{{"type", "m.room.message"}, {"sender", bob}}, group(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = compose_notification(c.event, c.facts);
    // ASSERT ends the test on a mismatch, so past this line both sides hold a value or neither
    // does. The skip below then makes the dereferences of both valid.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->title, c.expected->title) << c.what;
    EXPECT_EQ(got->body, c.expected->body) << c.what;
    EXPECT_EQ(got->sound, c.expected->sound) << c.what;
  }
}

TEST(NotificationRoomFacts, TitleSenderNameAndDirectChat) {
  matrix::push::NotificationRoom room;
  room.room_id = "!r:example.org";
  room.own_user_id = me;
  // The id is set in info as well as on the room, because the title is worked out from room.info.
  room.info.room_id = room.room_id;
  // Nothing known yet that a name could come from: the room id.
  EXPECT_EQ(notification_room_title(room), "!r:example.org");
  room.info.name = "Weekend plans";
  EXPECT_EQ(notification_room_title(room), "Weekend plans");

  // Three situations for a sender: Bob has a display name, Carol is a member without one, and Dave
  // has no member event at all. The last two both give the user id.
  room.state.put({{"type", "m.room.member"}, {"state_key", bob}, {"content", {{"membership", "join"}, {"displayname", "Bob"}}}});
  room.state.put({{"type", "m.room.member"}, {"state_key", "@carol:example.org"}, {"content", {{"membership", "join"}}}});
  EXPECT_EQ(notification_sender_name(room, bob), "Bob");
  EXPECT_EQ(notification_sender_name(room, "@carol:example.org"), "@carol:example.org");
  EXPECT_EQ(notification_sender_name(room, "@dave:example.org"), "@dave:example.org");

  // Each flag is tried with the other one off, so either alone has to be enough.
  EXPECT_FALSE(notification_room_is_direct(room));
  room.info.direct = true;  // in the account's direct-chat list
  EXPECT_TRUE(notification_room_is_direct(room));
  room.info.direct = false;
  room.info.is_dm = true;  // the server's view
  EXPECT_TRUE(notification_room_is_direct(room));
}

}  // namespace
}  // namespace velto
