/*
 * Pins the exact preview strings with three tables, one for each public function of the preview
 * header. Each table is an array of named cases run in one loop, and the case name is printed on
 * failure, so a new rule needs only a new row. The tables build on each other as the code does:
 * the HTML rules are checked in the first, and the later ones only check that the right message
 * type or content reaches them.
 */
#include "src/model/preview.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {
namespace tl = matrix::timeline;

// Spells out the format string instead of using kHtmlFormat, so a changed constant makes the HTML
// cases fail.
std::optional<tl::FormattedBody> html(std::string body) { return tl::FormattedBody{"org.matrix.custom.html", body}; }

// Two rows are worth tracing. In "1 < 2 and 3 > 2" the less-than opens a tag that runs to the
// greater-than; its first word is 2, no block tag, so the spaces on both sides meet and give "1
// 2". In the h3 and list row each block tag asks for a space, but one already at the end of the
// output suppresses the next, and trimming leaves "t x y".
TEST(HtmlToPlainText, Table) {
  // Where HTML is expected to win, body is a short word that differs from the result, so a wrong
  // fallback shows up. The rows that expect the fallback give body itself, once with outer spaces
  // to show that it is not trimmed.
  struct Case {
    std::string name, body;
    std::optional<tl::FormattedBody> formatted;
    std::string expected;
  } cases[] = {
      {"no formatted body: body untouched", "  hi  ", std::nullopt, "  hi  "},
      {"other format: body untouched", " *hi* ", tl::FormattedBody{"org.matrix.custom.markdown", "<b>x</b>"}, " *hi* "},
      {"html is trimmed", "b", html("  <b>bold</b> text \n"), "bold text"},
      {"reply fallback removed", "b", html("<mx-reply><blockquote>quoted</blockquote></mx-reply>answer"), "answer"},
      {"text before the reply block kept with its tags", "b", html("<i>pre</i><mx-reply>q</mx-reply>post"),
       "<i>pre</i>post"},
      {"closing before opening: nothing removed", "b", html("</mx-reply>a<mx-reply>b"), "ab"},
      {"paragraphs separated by one space", "b", html("<p>one</p><p>two</p>"), "one two"},
      {"br with attributes", "b", html("a<br class=\"x\">b"), "a b"},
      {"br with a space before the slash", "b", html("a<br />b"), "a b"},
      {"br with the slash after its name adds nothing", "b", html("a<br/>b"), "ab"},
      {"upper-case tag names", "b", html("a<BR>b<DIV>c</Div>"), "a b c"},
      {"h4 is no block tag", "b", html("a<h4>b</h4>c"), "abc"},
      {"h3 and list items are", "b", html("<h3>t</h3><ul><li>x</li><li>y</li></ul>"), "t x y"},
      {"several block tags add one space", "b", html("a</p></div><p><br>b"), "a b"},
      {"space already there suppresses the added one", "b", html("a <p>b"), "a b"},
      {"line break there does not", "b", html("a\n<p>b"), "a\n b"},
      {"leading whitespace in a tag", "b", html("a< p>b"), "a b"},
      {"entities decoded in order", "b", html("&amp;lt; &quot;x&quot; &#39;y&#39; a&nbsp;b &gt;"), "< \"x\" 'y' a b >"},
      {"other numeric entity kept", "b", html("&#65;&#x41;"), "&#65;&#x41;"},
      {"lone greater-than kept", "b", html("a > b"), "a > b"},
      {"less-than opens a tag up to the next greater-than", "b", html("1 < 2 and 3 > 2"), "1  2"},
      {"unterminated tag drops the rest", "b", html("keep <span class="), "keep"},
      {"nothing left: the body", " plain ", html("<unterminated"), " plain "},
      {"empty html: the body", "body", html(""), "body"},
      {"whitespace-only html: the body", "body", html("<p> </p>"), "body"},
      {"nbsp trimmed away after decoding", "body", html("&nbsp;x&nbsp;"), "x"},
      {"unicode white space trimmed", "body", html("\u00A0\u2003x\u00e9\u3000\u2029"), "x\u00e9"},
      {"other non-ASCII kept at the ends", "body", html("\u00e9x\U0001F600"), "\u00e9x\U0001F600"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row.
  for (const auto& c : cases) EXPECT_EQ(html_to_plain_text(c.body, c.formatted), c.expected) << c.name;
}

// Gives media messages a source to hold; the preview texts do not depend on it.
tl::MediaSource mxc(std::string id) { return "mxc://example.org/" + id; }

// Image and video rows come in pairs around the caption rule: a body that differs from the file
// name is shown, while an equal body or a missing file name gives the fixed word.
TEST(MessagePreviewText, Table) {
  // The last field is the voice flag. It alone decides the text, since audio previews never show
  // the body.
  tl::AudioMessage voice{"Voice message.ogg", {}, {}, mxc("v"), {}, {}, true};
  tl::AudioMessage audio{"song.mp3", {}, {}, mxc("a"), {}, {}, false};
  // A body of white space counts as blank, so the preview falls back to the item count.
  tl::GalleryMessage gallery3{" \n", {}, {}};
  gallery3.items.push_back(tl::GalleryImage{"a.png", {}, mxc("1"), {}});
  // An item of a custom type is counted like the others, which makes the expected number 3.
  gallery3.items.push_back(tl::GalleryOther{"org.example.custom", "x"});
  gallery3.items.push_back(tl::GalleryFile{"c.pdf", {}, mxc("3"), {}});
  // With an empty body the count is used here too, and its wording has no singular: "1 items".
  tl::GalleryMessage gallery1{"", {}, {tl::GalleryImage{"a.png", {}, mxc("1"), {}}}};
  // The outer spaces are kept, so the expected text has two spaces after the icon: one from the
  // format and one from the caption.
  tl::GalleryMessage captioned{" holiday ", {}, {tl::GalleryImage{"a.png", {}, mxc("1"), {}}}};

  struct Case {
    std::string name;
    tl::MessageType message;
    std::string expected;
  } cases[] = {
      {"voice", voice, "🎤 Voice message"},
      {"audio", audio, "🎵 Audio"},
      {"emote with html", tl::EmoteMessage{"waves *hard*", html("waves <em>hard</em>")}, "* waves hard"},
      {"emote plain", tl::EmoteMessage{"waves", {}}, "* waves"},
      {"file with name", tl::FileMessage{"see attached", {}, "report.pdf", mxc("f"), {}}, "📎 report.pdf"},
      {"file without name", tl::FileMessage{"report.pdf", {}, {}, mxc("f"), {}}, "📎 report.pdf"},
      {"gallery blank body counts all items", gallery3, "🖼 3 items"},
      {"gallery of one", gallery1, "🖼 1 items"},
      {"gallery with caption keeps it untrimmed", captioned, "🖼  holiday "},
      {"image with caption", tl::ImageMessage{"look at this", {}, "cat.jpg", mxc("i"), {}}, "🖼 look at this"},
      {"image body equals name", tl::ImageMessage{"cat.jpg", {}, "cat.jpg", mxc("i"), {}}, "🖼 Photo"},
      {"image without name", tl::ImageMessage{"cat.jpg", {}, {}, mxc("i"), {}}, "🖼 Photo"},
      {"video with caption", tl::VideoMessage{"clip!", {}, "v.mp4", mxc("v"), {}}, "🎬 clip!"},
      {"video without", tl::VideoMessage{"v.mp4", {}, {}, mxc("v"), {}}, "🎬 Video"},
      {"location", tl::LocationMessage{"Here", "geo:1,2", {}}, "📍 Location"},
      {"text plain untouched", tl::TextMessage{" hi ", {}}, " hi "},
      {"text html", tl::TextMessage{"> quoted\n\nhi", html("<mx-reply>q</mx-reply><p>hi</p>")}, "hi"},
      {"notice", tl::NoticeMessage{"n", html("<b>note</b>")}, "note"},
      {"server notice", tl::ServerNoticeMessage{"limit reached", "m.server_notice.usage_limit_reached"},
       "limit reached"},
      {"verification request", tl::VerificationRequestMessage{"wants to verify", "DEV"}, "wants to verify"},
      {"custom", tl::OtherMessage{"org.example.x", "custom body"}, "custom body"},
  };
  // The text rows also check the hand-over to html_to_plain_text: without HTML " hi " keeps its
  // spaces, with HTML the reply block is gone.
  for (const auto& c : cases) EXPECT_EQ(message_preview_text(c.message), c.expected) << c.name;
}

// Covers both visits of item_preview_text: contents that match directly, such as calls, and
// message-like kinds one level down. The rows expecting nullopt guard the contents that must give
// no preview at all, which differs from an empty string.
TEST(ItemPreviewText, Table) {
  tl::Poll poll;
  poll.question = "Lunch?";
  // Wraps a kind in the nesting that timeline items have. The other four fields stay empty because
  // the preview reads only the kind.
  auto msg = [](tl::MsgLikeKind kind) {
    return tl::TimelineItemContent{tl::MsgLikeContent{std::move(kind), {}, {}, {}, {}}};
  };
  struct Case {
    std::string name;
    tl::TimelineItemContent content;
    std::optional<std::string> expected;
  } cases[] = {
      {"call invite", tl::CallInvite{}, "📞 Call"},
      {"call notification", tl::CallNotification{}, "📞 Call"},
      {"message", msg(tl::Message{tl::TextMessage{"hello", {}}}), "hello"},
      {"sticker", msg(tl::Sticker{"party", {}, mxc("s")}), "Sticker"},
      {"poll", msg(poll), "📊 Lunch?"},
      {"redacted", msg(tl::Redacted{}), "Message deleted"},
      {"undecryptable", msg(tl::UnableToDecrypt{}), "🔒 Encrypted message"},
      {"live location", msg(tl::LiveLocation{}), "📍 Live location"},
      {"other message-like", msg(tl::OtherMessageLike{"org.example.event"}), std::nullopt},
      {"membership", tl::MembershipChange{"@a:x", {}, {}, tl::MembershipChangeKind::joined}, std::nullopt},
      {"profile", tl::ProfileChange{"@a:x", {}, {}}, std::nullopt},
      {"other state", tl::OtherState{"m.room.name", ""}, std::nullopt},
      {"failed message-like", tl::FailedToParseMessageLike{"m.room.message", "bad"}, std::nullopt},
      {"failed state", tl::FailedToParseState{"m.room.name", "", "bad"}, std::nullopt},
  };
  // Both sides are optionals, so a missing text and an empty one do not compare equal.
  for (const auto& c : cases) EXPECT_EQ(item_preview_text(c.content), c.expected) << c.name;
}

}  // namespace
}  // namespace velto
