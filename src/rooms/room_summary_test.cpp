/*
 * Checks room list rows from the cached record to the text sent to the page. The first tests cover
 * the preview line and the texts of the event kinds, the later ones the full JSON, the byte range
 * of the replaceable keys and the room's own notification mode. Rooms and events are built by
 * hand, and tables of cases share one loop whose failure message names the case.
 */
#include "src/rooms/room_summary.hpp"

#include <gtest/gtest.h>

#include "matrix/store/room_info_codec.hpp"


namespace velto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using matrix::store::Membership;
using matrix::store::RoomInfo;

const std::string own = "@me:example.org";

// A text message in the form sync delivers. The JSON also carries the time, but the preview takes
// its time from the LatestEvent record, not from here.
json message(const std::string& sender, const std::string& body) {
  return {{"type", "m.room.message"}, {"sender", sender}, {"event_id", "$e"}, {"origin_server_ts", 1234},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The time in the record is fixed at 1234 whatever the event says, so the image case below, which
// has no origin_server_ts, still expects 1234. The display name is kept beside the event, since
// the event itself holds only the sender's id.
RoomInfo room_with(const json& event, std::optional<std::string> sender_name = std::nullopt) {
  RoomInfo r;
  r.room_id = "!r:example.org";
  r.name = "Plans";
  r.latest_event = matrix::store::LatestEvent{"$e", event.value("sender", ""), std::move(sender_name), 1234,
                                                  matrix::store::event_text(event)};
  return r;
}

TEST(RoomSummary, PreviewLabelsBySenderAndKindOfRoom) {
  struct Case {
    const char* what;
    RoomInfo room;
    bool is_dm;
    std::optional<std::string> preview;
    std::uint64_t ts;
  };
  // The stored event is an empty object, so "Invitation" can't have come from it; only its time,
  // 99, is used.
  RoomInfo invite;
  invite.room_id = "!i:x";
  invite.membership = Membership::invited;
  invite.latest_event = matrix::store::LatestEvent{"", "@bob:x", {}, 99, "{}"};
  RoomInfo none;
  none.room_id = "!n:x";
  // The cases cross group or direct chat with own or other sender. The image has a body equal to
  // its filename, which is no caption, so the general "Photo" label is expected.
  const std::vector<Case> cases = {
      {"group room, member with a name", room_with(message("@bob:x", "Hi"), "Bob"), false, "Bob: Hi", 1234},
      {"group room, no profile known", room_with(message("@bob:x", "Hi")), false, "@bob:x: Hi", 1234},
      {"group room, own message", room_with(message(own, "Hi"), "Me"), false, "You: Hi", 1234},
      {"direct chat, the other person", room_with(message("@bob:x", "Hi"), "Bob"), true, "Hi", 1234},
      {"direct chat, own message", room_with(message(own, "Hi")), true, "You: Hi", 1234},
      {"content without text keeps the time",
       room_with(json{{"type", "m.room.message"}, {"sender", "@bob:x"}, {"content", {{"msgtype", "m.image"}, {"body", "cat.png"}, {"filename", "cat.png"}, {"url", "mxc://x/cat"}}}}),
       false, "@bob:x: 🖼 Photo", 1234},
      {"an invitation", invite, false, "Invitation", 99},
      {"no latest event", none, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    RoomInfo r = c.room;
    // The flag is set on a copy because the cases are const; room_with leaves it at its default.
    r.is_dm = c.is_dm;
    // The empty function for the spaces is allowed: building a summary skips it when it is not
    // set.
    RoomSummary s = build_room_summary(r, SummarySources{own, {}, {}});
    EXPECT_EQ(s.preview, c.preview) << c.what;
    EXPECT_EQ(s.ts, c.ts) << c.what;
  }
}

TEST(RoomSummary, PreviewTextsOfEventKinds) {
  struct Case {
    json event;
    std::optional<std::string> text;
  };
  // Where an event has a formatted body, that wins over the plain one with its tags removed: "a
  // hi", not "*hi*". An image whose body differs from its filename shows the body as its caption.
  // A reaction has no preview, so none is expected rather than an empty text.
  const std::vector<Case> cases = {
      {message("@b:x", "plain"), "plain"},
      {{{"type", "m.room.message"}, {"content", {{"msgtype", "m.emote"}, {"body", "waves"}}}}, "* waves"},
      {{{"type", "m.room.encrypted"}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}, "🔒 Encrypted message"},
      {{{"type", "m.sticker"}, {"content", {{"body", "cat"}, {"url", "mxc://x/y"}}}}, "Sticker"},
      {{{"type", "m.poll.start"},
        {"content",
         {{"m.poll",
           {{"question", {{"m.text", json::array({{{"body", "Lunch?"}}})}}},
            {"answers", json::array({{{"m.id", "a"}, {"m.text", json::array({{{"body", "Yes"}}})}}})}}}}}},
       "📊 Lunch?"},
      {{{"type", "m.call.invite"}, {"content", json::object()}}, "📞 Call"},
      {{{"type", "m.room.message"}, {"content", json::object()}, {"unsigned", {{"redacted_because", json::object()}}}},
       "Message deleted"},
      {{{"type", "m.reaction"}, {"content", json::object()}}, std::nullopt},
      // As sync delivers them, with what the stored preview form leaves out.
      {{{"type", "m.room.message"}, {"event_id", "$f"}, {"sender", "@b:x"}, {"unsigned", {{"age", 5}}},
        {"content", {{"msgtype", "m.text"}, {"body", "*hi*"}, {"format", "org.matrix.custom.html"},
                     {"formatted_body", "<p>a <em>hi</em></p>"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$0"}}}}}}}},
       "a hi"},
      {{{"type", "m.room.message"},
        {"content", {{"msgtype", "m.image"}, {"body", "a cat"}, {"filename", "cat.png"}, {"url", "mxc://x/cat"}}}},
       "🖼 a cat"},
      {{{"type", "m.room.encrypted"},
        {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"session_id", "s"}}}},
       "🔒 Encrypted message"},
      {{{"type", "m.room.message"}, {"content", json::object()},
        {"unsigned", {{"redacted_because", {{"type", "m.room.redaction"}, {"redacts", "$e"}}}}}},
       "Message deleted"},
  };
  // The record keeps only the event's preview form, which must show the same.
  for (const Case& c : cases) {
    EXPECT_EQ(event_preview_text(c.event), c.text) << c.event.dump();
    // The stored form leaves out parts of the event. If it dropped something the preview reads,
    // this line would fail while the one above still passed.
    EXPECT_EQ(event_preview_text(matrix::store::preview_event(c.event)), c.text) << c.event.dump();
  }
}

// Comparing the whole dump as one string pins the key order as well as the values, so a new or
// moved key has to be changed here too.
TEST(RoomSummary, AllFieldsInTheirOrderWithNulls) {
  RoomInfo r;
  r.room_id = "!r:example.org";
  r.membership = Membership::invited;
  r.room_type = "m.space";
  r.encrypted = true;
  r.notification_count = 3;
  r.highlight_count = 1;
  r.unread_messages = 4;
  r.marked_unread = true;
  r.tags = {"m.favourite", "m.lowpriority"};
  r.call_members = {"x"};
  // An avatar that is not a content URI gives no media key, so null is expected.
  r.avatar = "not a content uri";
  // The room has no name and one joined member, from which the name "Empty Room" is made.
  r.joined_count = 1;
  // The rules are empty, so the mode is null. With no latest event the invitation's time is 0.
  SummarySources sources{own, [](std::string_view) { return std::set<std::string>{"!top:x"}; }, {}};
  EXPECT_EQ(room_summary_json(build_room_summary(r, sources)).dump(),
            R"({"id":"!r:example.org","name":"Empty Room","avatar":null,"isDm":false,"isInvite":true,"isSpace":true,)"
            R"("encrypted":true,"unread":3,"unreadMessages":4,"mentions":1,"markedUnread":true,"favourite":true,)"
            R"("lowPriority":true,"mode":null,"hasCall":true,"spaces":["!top:x"],"topic":null,"preview":"Invitation","ts":0})");
}

// The text the page gets is the dump of the summary's JSON, byte for byte, and the part a room
// with an unchanged record may have rewritten is exactly its mode, call and spaces.
TEST(RoomSummary, TextIsTheJsonDumpWithTheOutsideKeysWhereItSays) {
  // Uses the same replace handler as the text under test; the default one would throw on the bad
  // bytes in the odd name.
  const auto dump = [](const RoomSummary& s) {
    return room_summary_json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  RoomSummary plain;
  plain.id = "!r:x";
  RoomSummary odd = plain;
  // Holds characters JSON must escape, text that looks like a key of the record, and two bytes
  // that are not UTF-8. The offsets have to be right in spite of them, and they count the bytes
  // after escaping.
  odd.name = "quote \" back\\slash ,\"mode\": tab\t é 😀 bad \xff\xfe";
  odd.avatar = "mxc/key";
  odd.mode = "mentions";
  odd.has_call = true;
  odd.spaces = {"!a:x", "!\"b\":x"};
  // The length is given because a plain C string would end at the first NUL. 13 takes in the
  // twelve characters and the literal's closing NUL.
  odd.topic = std::string("nul \0 inside", 13);
  odd.preview = "You: \x01";
  // The largest 64-bit unsigned value; passing through a signed integer or a double would change
  // it.
  odd.ts = 18446744073709551615u;
  odd.unread = 7;
  RoomSummary muted = plain;
  muted.mode = "mute";
  // Between them these have mode null and set, spaces empty and filled, so the range is checked at
  // several lengths.
  for (const RoomSummary& s : {plain, odd, muted}) {
    SCOPED_TRACE(s.name);
    const RoomSummaryText text = room_summary_text(s);
    EXPECT_EQ(text.text, dump(s));
    ordered_json outside;
    // Both branches must have one type, so the null is spelled out as ordered_json.
    outside["mode"] = s.mode ? ordered_json(*s.mode) : ordered_json(nullptr);
    outside["hasCall"] = s.has_call;
    outside["spaces"] = s.spaces;
    const std::string members = outside.dump(-1, ' ', false, json::error_handler_t::replace);
    // The expected members are built here by hand and lose their outer braces, as the range holds
    // none.
    EXPECT_EQ(text.text.substr(text.outside_from, text.outside_to - text.outside_from),
              members.substr(1, members.size() - 2));
  }
}

TEST(RoomSummary, ModeIsTheRoomsOwnRuleOrNull) {
  const std::string id = "!r:x";
  // Muting is an override rule that matches the room's id and has no actions.
  json mute = {{"rule_id", id}, {"enabled", true}, {"actions", json::array()},
               {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", id}}}}};
  // A rule in the "room" list has the room's id as its rule_id and needs no conditions; "notify"
  // makes the mode "all".
  json all = {{"rule_id", id}, {"enabled", true}, {"actions", {"notify"}}};
  // Wraps the two rule lists in the "global" object of the push rules account data, so the rules
  // go through the real parser before the mode is read.
  auto mode_with = [&](json override_rules, json room_rules) {
    RoomInfo r;
    r.room_id = id;
    SummarySources sources{own, {}, matrix::push::ruleset_from_account_data(
                                         json{{"global", {{"override", std::move(override_rules)}, {"room", std::move(room_rules)}}}}, own)};
    return build_room_summary(r, sources).mode;
  };
  // No rule of its own means no mode, which stands for the account default and is not the same as
  // "all".
  EXPECT_EQ(mode_with(json::array(), json::array()), std::nullopt);
  // json::array: clang reads a braced list of one json as a copy of it, not a list.
  EXPECT_EQ(mode_with(json::array(), json::array({all})), "all");
  EXPECT_EQ(mode_with(json::array({mute}), json::array()), "mute");
}

}  // namespace
}  // namespace velto
