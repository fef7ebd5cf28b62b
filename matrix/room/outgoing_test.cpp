/*
 * Pins down the exact JSON of everything a user can send as a message, by comparing whole
 * documents written out by hand with what the functions return, so that a missing or extra key
 * fails a case. The edit tests chain the calls: build_message_content makes the new content and
 * message_edit_content wraps it, while captions go straight into caption_edit_content. Most tests
 * walk a table of cases in one loop, and SCOPED_TRACE puts the failing entry into the report. The
 * tests share only the constant shrug text, so they can run in any order.
 */
#include "matrix/room/outgoing.hpp"

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"
#include "matrix/room/markdown.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

// A std::string, because the expected bodies below are joined with + and a string_view offers no
// such operator.
const std::string shrug(kShrug);

// Commands match a case-sensitive prefix at the very start of the text. "/me ", "/plain " and
// "/html " include their space, so "/me" alone is ordinary text, whereas "/shrug" needs none,
// which is why "/shrugged" loses its first six characters and becomes "ged " plus the shrug.
TEST(OutgoingContent, SlashCommandsAndMarkdown) {
  struct Case {
    std::string text;
    json expected;
  };
  // The comparison is exact, so this form also asserts that "format" and "formatted_body" are
  // absent.
  const auto plain = [](std::string msgtype, std::string body) { return json{{"msgtype", msgtype}, {"body", body}}; };
  // The body stays as typed, Markdown signs included; only the formatted body holds the rendering.
  const auto html = [](std::string msgtype, std::string body, std::string formatted) {
    return json{{"msgtype", msgtype}, {"body", body}, {"format", "org.matrix.custom.html"}, {"formatted_body", formatted}};
  };
  // In "/shrug   two words  " the rest is trimmed at both ends and joined to the shrug by one
  // space; when nothing is left after trimming, that space goes too. "/html " keeps both format
  // keys even with an empty rest, unlike "/me " and "/plain ", because it never asks whether the
  // text has formatting.
  const std::vector<Case> cases = {
      {"/me waves", plain("m.emote", "waves")},
      {"/me **waves**", html("m.emote", "**waves**", "<strong>waves</strong>")},
      {"/me ", plain("m.emote", "")},
      {"/shrug", plain("m.text", shrug)},
      {"/shrug   two words  ", plain("m.text", "two words " + shrug)},
      {"/shrug   ", plain("m.text", shrug)},
      {"/shrug\xE3\x80\x80*so*\xC2\xA0\t", plain("m.text", "*so* " + shrug)},  // Unicode spaces trimmed, no Markdown
      {"/shrugged", plain("m.text", "ged " + shrug)},
      {"/plain *word*", plain("m.text", "*word*")},
      {"/plain ", plain("m.text", "")},
      {"/plain", plain("m.text", "/plain")},
      {"/html <b>x</b>", html("m.text", "<b>x</b>", "<b>x</b>")},
      {"/html ", html("m.text", "", "")},
      {"/htmlx", plain("m.text", "/htmlx")},
      {"/me", plain("m.text", "/me")},
      {"/ME *x*", html("m.text", "/ME *x*", "/ME <em>x</em>")},
      // Leading space is no command; the paragraph drops it, so the text counts as formatted.
      {" /me x", html("m.text", " /me x", "/me x")},
      {"", plain("m.text", "")},
      {"line one\nline two", plain("m.text", "line one\nline two")},
      {"line one\r\nline two\rthree", plain("m.text", "line one\r\nline two\rthree")},
      {"a *b* c", html("m.text", "a *b* c", "a <em>b</em> c")},
      {"one\n*two*", html("m.text", "one\n*two*", "one<br />\n<em>two</em>")},
      {"~~gone~~", html("m.text", "~~gone~~", "<del>gone</del>")},
      {"[Alice](https://matrix.to/#/@alice:example.org) hi",
       html("m.text", "[Alice](https://matrix.to/#/@alice:example.org) hi",
            "<a href=\"https://matrix.to/#/@alice:example.org\">Alice</a> hi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_message_content(c.text), c.expected);
  }
}

// Calls the renderer directly for results that are clumsy to state as message content. It returns
// an optional, so each result is asserted before it is dereferenced.
TEST(OutgoingContent, BlocksKeepTheirParagraphsAndTablesRender) {
  // Two blocks keep their <p> tags. A lone paragraph is rendered without them, as "a *b* c" shows
  // in the cases above.
  auto two = render_markdown("first *a*\n\nsecond");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "<p>first <em>a</em></p>\n<p>second</p>\n");

  auto table = render_markdown("| a | b |\n|---|---|\n| 1 | 2 |");
  ASSERT_TRUE(table);
  // Looks for fragments only, so the white space between the table's tags may change freely.
  EXPECT_NE(table->find("<table>"), std::string::npos);
  EXPECT_NE(table->find("<td>2</td>"), std::string::npos);

  // Raw HTML typed as Markdown is not passed through; "/html " is the way to send HTML.
  auto raw = render_markdown("*a* <script>x()</script>");
  // The emphasis before the tag makes the text count as formatted, so there is a rendering to
  // search.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("<script>"), std::string::npos);
}

// Both input forms must lead to the same record. In the object form a null "replyTo" reads as no
// reply; in the array form fields may be left off at the end, but an earlier one has to be filled
// with null or an empty array to reach a later one, as in the last case.
TEST(OutgoingRecord, ReadsObjectsAndArrays) {
  struct Case {
    json value;
    Outgoing expected;
  };
  // The JSON library turns a braced list into an object when every element is a pair starting with
  // a string, and into an array otherwise. That is why {"@a:x", "b"} is a list of mentions here,
  // and why the positional records spell out json::array.
  const std::vector<Case> cases = {
      {{{"body", "hi"}}, {"hi", std::nullopt, {}, false}},
      {{{"body", "hi"}, {"replyTo", nullptr}, {"format", "x"}}, {"hi", std::nullopt, {}, false}},
      {{{"body", "hi"}, {"replyTo", "$e"}, {"mentions", {"@a:x", "b"}}, {"mentionRoom", true}},
       {"hi", "$e", {"@a:x", "b"}, true}},
      {{{"body", ""}, {"mentions", json::array()}}, {"", std::nullopt, {}, false}},
      {json::array({"only"}), {"only", std::nullopt, {}, false}},
      {json::array({"b", "$r", json::array({"@u:x"})}), {"b", "$r", {"@u:x"}, false}},
      {json::array({"b", nullptr, json::array(), true}), {"b", std::nullopt, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_outgoing(c.value), c.expected);
  }
}

// Compares the reason word for word, so a change of wording in the reader has to be made here as
// well.
TEST(OutgoingRecord, RefusesWithTheReason) {
  // Null is accepted for "replyTo" but refused for "mentionRoom", since only the former is
  // optional in the record. An array of one to four elements can be read; the two length messages
  // cover zero and five.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing field `body`"},
      {{{"replyTo", "$e"}}, "missing field `body`"},
      {{{"body", 5}}, "invalid type: an integer, expected a string"},
      {{{"body", "x"}, {"mentionRoom", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"body", "x"}, {"mentions", "@a:x"}}, "invalid type: a string, expected a sequence"},
      {{{"body", "x"}, {"mentions", {"@a:x", 1.5}}}, "invalid type: a floating point number, expected a string"},
      {{{"body", "x"}, {"replyTo", false}}, "invalid type: a boolean, expected a string"},
      // Keys are read in ascending byte order: "mentionRoom" before "replyTo".
      {{{"body", "x"}, {"replyTo", 1}, {"mentionRoom", "no"}}, "invalid type: a string, expected a boolean"},
      {json::array(), "invalid length 0, expected struct Outgoing with 4 elements"},
      {json::array({"a", nullptr, json::array(), false, 1}), "invalid length 5, expected fewer elements in array"},
      {json::array({nullptr}), "invalid type: null, expected a string"},
      {"text", "invalid type: a string, expected struct Outgoing"},
      {nullptr, "invalid type: null, expected struct Outgoing"},
  };
  for (const auto& [value, reason] : cases) {
    SCOPED_TRACE(value.dump());
    // Only matrix::Error is caught. An exception of the JSON library that slipped through the
    // reader would leave the loop and fail the test.
    try {
      parse_outgoing(value);
      // Records the failure without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), reason);
      EXPECT_EQ(e.kind(), Error::Kind::invalid);
    }
  }
}

// Eight strings go in and three ids come out: "@zed:x" appears twice, "amy:example.org" lacks the
// "@", "@bad" has no server, "@a:x:y" has a port that is no number, and "@b:bad server" contains a
// space.
TEST(OutgoingMentions, ValidIdsOnceInByteOrder) {
  Outgoing o{"hi", std::nullopt, {"@zed:x", "@amy:example.org", "amy:example.org", "@zed:x", "@bad", "@a:x:y", "@b:bad server", "@a:x:8448"}, false};
  const Mentions m = mentions_from_user_ids(o);
  // Asserted rather than expected, because the lines below index three elements.
  ASSERT_EQ(m.user_ids.size(), 3u);
  // ":" sorts before "m" in byte order, so "@a:x:8448" precedes "@amy:example.org".
  EXPECT_EQ(m.user_ids[0].str(), "@a:x:8448");
  EXPECT_EQ(m.user_ids[1].str(), "@amy:example.org");
  EXPECT_EQ(m.user_ids[2].str(), "@zed:x");
  EXPECT_FALSE(m.room);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(mentions_json(m), (json{{"user_ids", {"@a:x:8448", "@amy:example.org", "@zed:x"}}}));

  // With nothing to mention the value is an empty object, which does not compare equal to null.
  EXPECT_EQ(mentions_json(mentions_from_user_ids(Outgoing{"x", std::nullopt, {}, false})), json::object());
  // With the ids cleared and the flag set, "user_ids" must be left out altogether, not sent as an
  // empty array.
  o.mentions.clear();
  o.mention_room = true;
  EXPECT_EQ(mentions_json(mentions_from_user_ids(o)), (json{{"room", true}}));
}

// The two thread relations have the same shape and differ only in "is_falling_back": false when
// the user really answers that event, true when "m.in_reply_to" is there just for clients without
// threads.
TEST(OutgoingRelations, RepliesAndThreadReplies) {
  const auto root = EventId::parse("$root");
  const auto target = EventId::parse("$target:example.org");
  EXPECT_EQ(reply_relation(target), (json{{"m.in_reply_to", {{"event_id", "$target:example.org"}}}}));
  EXPECT_EQ(thread_reply_relation(root, target),
            (json{{"rel_type", "m.thread"}, {"event_id", "$root"}, {"is_falling_back", false},
                  {"m.in_reply_to", {{"event_id", "$target:example.org"}}}}));
  EXPECT_EQ(thread_message_relation(root, target),
            (json{{"rel_type", "m.thread"}, {"event_id", "$root"}, {"is_falling_back", true},
                  {"m.in_reply_to", {{"event_id", "$target:example.org"}}}}));
}

// The original mentions @a:x, the edit mentions @a:x, @b:x and the room. The outer block is the
// difference, @b:x and the room, while the block in "m.new_content" is the full list.
TEST(OutgoingEdits, MessageReplacementCarriesNewContentFallbackAndNewMentions) {
  const auto original = EventId::parse("$orig");
  const json original_content = {{"msgtype", "m.text"}, {"body", "hi"}, {"m.mentions", {{"user_ids", {"@a:x"}}}}};
  // Written in byte order and without duplicates, as Mentions requires.
  const Mentions mentions{{UserId::parse("@a:x"), UserId::parse("@b:x")}, true};

  struct Case {
    std::string text;
    json expected;
  };
  // The first case also changes the message type: the original is "m.text", and both levels of the
  // edit take "m.emote" from the new content. The second has no formatted body, so no "* " version
  // of one may appear.
  const std::vector<Case> cases = {
      {"/me **waves**",
       {{"msgtype", "m.emote"}, {"body", "* **waves**"}, {"format", "org.matrix.custom.html"},
        {"formatted_body", "* <strong>waves</strong>"},
        {"m.new_content", {{"msgtype", "m.emote"}, {"body", "**waves**"}, {"format", "org.matrix.custom.html"},
                           {"formatted_body", "<strong>waves</strong>"},
                           {"m.mentions", {{"user_ids", {"@a:x", "@b:x"}}, {"room", true}}}}},
        {"m.mentions", {{"user_ids", {"@b:x"}}, {"room", true}}},
        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}}},
      {"plain",
       {{"msgtype", "m.text"}, {"body", "* plain"},
        {"m.new_content", {{"msgtype", "m.text"}, {"body", "plain"},
                           {"m.mentions", {{"user_ids", {"@a:x", "@b:x"}}, {"room", true}}}}},
        {"m.mentions", {{"user_ids", {"@b:x"}}, {"room", true}}},
        {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_edit_content(original, original_content, build_message_content(c.text), mentions), c.expected);
  }

  // Who was mentioned already is not notified again; an edit that mentions nobody new says so.
  const json again = message_edit_content(original, original_content, build_message_content("x"),
                                          Mentions{{UserId::parse("@a:x")}, false});
  // The outer block stays present as an empty object; it is not left out when there is nobody new.
  EXPECT_EQ(again["m.mentions"], json::object());
  EXPECT_EQ(again["m.new_content"]["m.mentions"], (json{{"user_ids", {"@a:x"}}}));
}

// Where the file name comes from depends on the original: from "filename" if there is one,
// otherwise from "body".
TEST(OutgoingEdits, CaptionReplacementKeepsTheMedia) {
  const auto original = EventId::parse("$img");
  // Without a caption the body itself is the file name.
  const json image = {{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", "mxc://x/abc"}, {"info", {{"w", 4}}}};
  // Here "body" is the old caption, so taking the name from it would turn "cat.png" into "old".
  const json captioned = {{"msgtype", "m.image"}, {"body", "old"}, {"filename", "cat.png"}, {"format", "org.matrix.custom.html"},
                          {"formatted_body", "<em>old</em>"}, {"url", "mxc://x/abc"}, {"info", {{"w", 4}}}};
  const json media = {{"url", "mxc://x/abc"}, {"info", {{"w", 4}}}};
  // Lays the given keys over a copy of the media fields, so each case lists only what the caption
  // changes and still demands that "url" and "info" survive.
  const auto with = [&](json extra) {
    json c = media;
    c.update(extra);
    return c;
  };
  struct Case {
    const char* name;
    json original;
    std::string caption;
    std::optional<std::string> html;
    json new_content;
  };
  // "/me *hi*" stays a caption and the type stays "m.image", since captions do not pass through
  // the slash commands. Without HTML both format keys disappear, even if the original had them. An
  // empty caption removes "filename" and puts "cat.png" back into the body.
  const std::vector<Case> cases = {
      {"caption added, slash kept", image, "/me *hi*", "/me <em>hi</em>",
       with({{"msgtype", "m.image"}, {"body", "/me *hi*"}, {"filename", "cat.png"}, {"format", "org.matrix.custom.html"},
             {"formatted_body", "/me <em>hi</em>"}})},
      {"caption replaced, formatting dropped", captioned, "new", std::nullopt,
       with({{"msgtype", "m.image"}, {"body", "new"}, {"filename", "cat.png"}})},
      {"empty caption takes it away", captioned, "", std::nullopt, with({{"msgtype", "m.image"}, {"body", "cat.png"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json edit = caption_edit_content(original, c.original, c.caption, c.html, Mentions{});
    // Even empty mentions yield an "m.mentions" object, added here once instead of in every case.
    json expected_new = c.new_content;
    expected_new["m.mentions"] = json::object();
    EXPECT_EQ(edit["m.new_content"], expected_new);
    // The fallback marks whatever the new body is, so after a removed caption it reads "*
    // cat.png".
    EXPECT_EQ(edit["body"], "* " + c.new_content["body"].get<std::string>());
    // The media is repeated at the top level, where a client without edits looks for it.
    EXPECT_EQ(edit["url"], "mxc://x/abc");
    EXPECT_EQ(edit["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", "$img"}}));
  }
}

// A gallery has no file name of its own. An empty caption therefore leaves an empty body, and the
// fallback body is just "* ".
TEST(OutgoingEdits, GalleryCaptionReplacementKeepsItsItems) {
  const auto original = EventId::parse("$gal");
  const json items = {{{"itemtype", "m.image"}, {"body", "a.png"}, {"url", "mxc://x/a"}},
                      {{"itemtype", "m.file"}, {"body", "b.pdf"}, {"url", "mxc://x/b"}}};
  const json bare = {{"msgtype", "dm.filament.gallery"}, {"body", ""}, {"items", items}};
  const json captioned = {{"msgtype", "dm.filament.gallery"}, {"body", "old"}, {"format", "org.matrix.custom.html"},
                          {"formatted_body", "<em>old</em>"}, {"items", items}};
  // Both gallery type names are accepted, and the edit keeps the one the original used.
  const json stable = {{"msgtype", "m.gallery"}, {"body", "old"}, {"items", items}};
  struct Case {
    const char* name;
    json original;
    std::string caption;
    std::optional<std::string> html;
    json new_content;
  };
  const std::vector<Case> cases = {
      {"caption added with its formatting", bare, "two **files**", "two <strong>files</strong>",
       {{"msgtype", "dm.filament.gallery"}, {"body", "two **files**"}, {"format", "org.matrix.custom.html"},
        {"formatted_body", "two <strong>files</strong>"}, {"items", items}}},
      {"caption replaced, formatting dropped", captioned, "new", std::nullopt,
       {{"msgtype", "dm.filament.gallery"}, {"body", "new"}, {"items", items}}},
      {"empty caption takes it away", captioned, "", std::nullopt,
       {{"msgtype", "dm.filament.gallery"}, {"body", ""}, {"items", items}}},
      {"the stable type keeps its name", stable, "new", std::nullopt,
       {{"msgtype", "m.gallery"}, {"body", "new"}, {"items", items}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json edit = caption_edit_content(original, c.original, c.caption, c.html, Mentions{});
    json expected_new = c.new_content;
    expected_new["m.mentions"] = json::object();
    EXPECT_EQ(edit["m.new_content"], expected_new);
    // A file name must not be made up from the old body, as happens for a single image.
    EXPECT_FALSE(edit["m.new_content"].contains("filename"));
    EXPECT_EQ(edit["body"], "* " + c.new_content["body"].get<std::string>());
    EXPECT_EQ(edit["items"], items);
    EXPECT_EQ(edit["m.relates_to"], (json{{"rel_type", "m.replace"}, {"event_id", "$gal"}}));
  }
}

// The poll has no "msgtype" and is refused by both functions. The text message could be edited as
// a message, but it has no media whose caption could change.
TEST(OutgoingEdits, RefusesReplacementsThatDoNotFit) {
  const auto original = EventId::parse("$e");
  const json poll = {{"org.matrix.msc3381.poll.start", json::object()}};
  const json text = {{"msgtype", "m.text"}, {"body", "hi"}};
  EXPECT_THROW(message_edit_content(original, poll, build_message_content("x"), Mentions{}), Error);
  EXPECT_THROW(caption_edit_content(original, text, "x", std::nullopt, Mentions{}), Error);
  EXPECT_THROW(caption_edit_content(original, poll, "x", std::nullopt, Mentions{}), Error);
}

TEST(OutgoingReactions, AnnotationWithTheKeyUnchanged) {
  // The key is neither trimmed nor checked: an emoji of four UTF-8 bytes, a padded word and an
  // empty string all come back unchanged.
  for (const std::string key : {"\xF0\x9F\x91\x8D", " spaced ", ""}) {
    EXPECT_EQ(reaction_content(EventId::parse("$t:x"), key),
              (json{{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$t:x"}, {"key", key}}}}));
  }
}

}  // namespace
}  // namespace matrix::room
