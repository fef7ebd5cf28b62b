/*
 * Checks the path from timeline content to JSON, mostly by building a message, running it through
 * both stages and comparing the whole object. Whole-object comparison also pins the keys that must
 * be null and fails on an unexpected extra key. Media keys are computed from the source's text and
 * compared with what the builders stored. The tests for live locations, polls and stickers use the
 * overload that takes a user id and a time, and dereference its optional result.
 */
#include "src/model/message_body.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {
namespace tl = matrix::timeline;
using nlohmann::json;
using namespace std::chrono_literals;

tl::MediaSource mxc(const std::string& id) { return "mxc://example.org/" + id; }
// Computes the expected key from the same text as mxc, without registering anything.
std::string key(const std::string& id) { return media_key_for_text("mxc://example.org/" + id); }
std::optional<tl::FormattedBody> html(std::string body) { return tl::FormattedBody{"org.matrix.custom.html", body}; }

// Uses the overload for a single message, which always yields a body; the optional-returning
// overload is called directly where needed.
json body_json(const tl::MessageType& message) { return message_body_json(build_message_body(message)); }

TEST(MessageBody, TextVariants) {
  // The spaces around "hi" must survive, since text is passed on untrimmed.
  EXPECT_EQ(body_json(tl::TextMessage{" hi ", html("<b>hi</b>")}),
            json({{"type", "text"}, {"text", " hi "}, {"html", "<b>hi</b>"}, {"emote", false}, {"notice", false}}));
  EXPECT_EQ(body_json(tl::EmoteMessage{"waves", {}}),
            json({{"type", "text"}, {"text", "waves"}, {"html", nullptr}, {"emote", true}, {"notice", false}}));
  // The formatted body carries markup but declares another format, so `html` must be null.
  EXPECT_EQ(body_json(tl::NoticeMessage{"n", tl::FormattedBody{"org.example.other", "<b>n</b>"}}),
            json({{"type", "text"}, {"text", "n"}, {"html", nullptr}, {"emote", false}, {"notice", true}}));
}

TEST(MessageBody, ImageCaptionAndNameRules) {
  tl::ImageInfo info;
  info.width = 640;
  info.height = 480;
  info.mimetype = "image/png";
  // The thumbnail has its own source, so it must appear under its own key and not the image's.
  info.thumbnail_source = mxc("thumb");

  // Body equals the file name: no caption.
  EXPECT_EQ(body_json(tl::ImageMessage{"cat.png", html("<b>cat.png</b>"), "cat.png", mxc("img"), info}),
            json({{"type", "image"},
                  {"media", key("img")},
                  {"thumb", key("thumb")},
                  {"width", 640},
                  {"height", 480},
                  {"caption", nullptr},
                  {"htmlCaption", nullptr},
                  {"name", "cat.png"},
                  {"sticker", false},
                  {"mime", "image/png"}}));
  // A different file name makes the body a caption, and the HTML body its HTML caption.
  auto captioned = body_json(tl::ImageMessage{"my *cat*", html("my <em>cat</em>"), "cat.png", mxc("img"), {}});
  // This message has no info block, which is why thumb, width and mime are expected to be null
  // below while caption and name are set.
  EXPECT_EQ(captioned["caption"], "my *cat*");
  EXPECT_EQ(captioned["htmlCaption"], "my <em>cat</em>");
  EXPECT_EQ(captioned["name"], "cat.png");
  EXPECT_EQ(captioned["thumb"], nullptr);
  EXPECT_EQ(captioned["width"], nullptr);
  EXPECT_EQ(captioned["mime"], nullptr);
  // No file name: the body is the name, and there is no caption even with an HTML body.
  auto unnamed = body_json(tl::ImageMessage{"cat.png", html("<b>cat</b>"), {}, mxc("img"), {}});
  // An HTML caption without a plain one must not appear, even though the message supplied HTML.
  EXPECT_EQ(unnamed["caption"], nullptr);
  EXPECT_EQ(unnamed["htmlCaption"], nullptr);
  EXPECT_EQ(unnamed["name"], "cat.png");
}

TEST(MessageBody, EncryptedSourcesAreRegisteredUnderTheirEncKey) {
  // Only the url is set; the key is expected to be that url with "enc:" in front, which keeps it
  // apart from a plain source at the same address.
  matrix::media::EncryptedFile file;
  file.url = "mxc://example.org/cipher";
  // The file name is left empty, so "doc.pdf" becomes the name and the caption is null.
  auto j = body_json(tl::FileMessage{"doc.pdf", {}, {}, file, tl::FileInfo{"application/pdf", 1234, {}, {}}});
  EXPECT_EQ(j, json({{"type", "file"},
                     {"media", media_key_for_text("enc:mxc://example.org/cipher")},
                     {"name", "doc.pdf"},
                     {"size", 1234},
                     {"caption", nullptr},
                     {"mime", "application/pdf"}}));
  // Looks the key up as it came out of the JSON, showing that building the body registered the
  // source and that the complete encrypted file can be recovered from it.
  auto source = media_registry().find(j["media"].get<std::string>());
  // Stops the test here on a miss, because the next line dereferences the result.
  ASSERT_TRUE(source);
  EXPECT_EQ(std::get<matrix::media::EncryptedFile>(*source), file);
}

TEST(MessageBody, VideoDurationInMilliseconds) {
  tl::VideoInfo info;
  // 61999600 µs is 61999.6 ms. Rounding to nearest would give 62000, so the expected 61999 proves
  // that the fraction is cut off.
  info.duration = 61999600us;  // 61.9996 s
  auto j = body_json(tl::VideoMessage{"clip", {}, "clip.mp4", mxc("vid"), info});
  EXPECT_EQ(j["type"], "video");
  EXPECT_EQ(j["duration"], 61999);
  EXPECT_EQ(j["caption"], "clip");
  EXPECT_EQ(j["name"], "clip.mp4");
  // With no info block the duration is null, not 0.
  EXPECT_EQ(body_json(tl::VideoMessage{"clip", {}, {}, mxc("vid"), {}})["duration"], nullptr);
}

TEST(MessageBody, AudioWaveformAndDuration) {
  tl::AudioInfo info;
  info.duration = 9000ms;
  info.mimetype = "audio/ogg";
  // Info says 9000 ms and the audio details say 2500 ms, so the result shows which one wins.
  tl::AudioMessage voice{"Voice message", {}, {}, mxc("voice"), info, tl::AudioDetails{2500ms, {0, 512, 1024}}, true};
  // The samples scale to 0, 0.5 and 1, which floating point holds exactly, so plain equality
  // works.
  EXPECT_EQ(body_json(voice), json({{"type", "audio"},
                                    {"media", key("voice")},
                                    {"name", "Voice message"},
                                    {"duration", 2500},
                                    {"voice", true},
                                    {"waveform", {0.0, 0.5, 1.0}},
                                    {"caption", nullptr},
                                    {"mime", "audio/ogg"}}));
  // Out-of-range amplitudes are neither dropped nor clamped.
  voice.audio->waveform = {2048, 1};
  // The small value is computed as a float and then widened, the same way as in the serializer, so
  // both sides carry the same bits.
  EXPECT_EQ(body_json(voice)["waveform"], json({2.0, static_cast<double>(1.0f / 1024.0f)}));
  // Without the extensible-event details: no waveform, the info's duration.
  tl::AudioMessage plain{"song.mp3", {}, {}, mxc("song"), info, {}, false};
  auto j = body_json(plain);
  // The waveform must be an empty array, which differs from null in this comparison.
  EXPECT_EQ(j["waveform"], json::array());
  EXPECT_EQ(j["duration"], 9000);
  EXPECT_EQ(j["voice"], false);
}

TEST(MessageBody, GalleryCaptionAndEntries) {
  tl::ImageInfo image_info;
  image_info.width = 10;
  image_info.height = 20;
  image_info.mimetype = "image/jpeg";
  image_info.thumbnail_source = mxc("g-thumb");
  // Spaces, newline and tab only: this counts as blank, so the caption is null.
  tl::GalleryMessage gallery{" \n\t", {}, {}};
  // Body and file name differ here. A gallery entry has no caption field, so only "a.jpg" shows
  // up, as the name.
  gallery.items.push_back(tl::GalleryImage{"caption", "a.jpg", mxc("g1"), image_info});
  // Placed between two known kinds to show that skipping it loses neither neighbour.
  gallery.items.push_back(tl::GalleryOther{"org.example.custom", "skipped"});
  // The info carries a thumbnail source, yet the expected entry has a null thumb because files do
  // not report one. The name falls back to the body.
  gallery.items.push_back(tl::GalleryFile{"b.pdf", {}, mxc("g2"), tl::FileInfo{"application/pdf", 5, mxc("x"), {}}});
  EXPECT_EQ(body_json(gallery),
            json({{"type", "gallery"},
                  {"caption", nullptr},
                  {"items",
                   {{{"kind", "image"},
                     {"media", key("g1")},
                     {"thumb", key("g-thumb")},
                     {"name", "a.jpg"},
                     {"width", 10},
                     {"height", 20},
                     {"mime", "image/jpeg"}},
                    {{"kind", "file"},
                     {"media", key("g2")},
                     {"thumb", nullptr},
                     {"name", "b.pdf"},
                     {"width", nullptr},
                     {"height", nullptr},
                     {"mime", "application/pdf"}}}}}));
  // The caption keeps its outer spaces; blankness is tested, but nothing is trimmed.
  gallery.body = " trip ";
  EXPECT_EQ(body_json(gallery)["caption"], " trip ");

  // The iterator step passes over unknown kinds and ends cleanly.
  tl::GalleryMessage only_custom{"", {}, {tl::GalleryOther{"a", ""}, tl::GalleryOther{"b", ""}}};
  // With no known kind in the list, a single call must run through both items, return nothing and
  // leave the iterator at the end.
  auto it = only_custom.items.cbegin();
  EXPECT_FALSE(next_gallery_entry(it, only_custom.items.cend()));
  EXPECT_TRUE(it == only_custom.items.cend());
}

TEST(MessageBody, LocationDescription) {
  // `description` is json rather than a string so that a case can expect null as distinct from an
  // empty string.
  struct Case {
    std::string name;
    tl::LocationMessage message;
    json description;
  } cases[] = {
      {"block description wins", {"Location: 1, 2", "geo:1,2", tl::LocationBlock{"geo:1,2", "Home"}}, "Home"},
      {"block without description: body", {"Cafe", "geo:1,2", tl::LocationBlock{"geo:1,2", {}}}, "Cafe"},
      {"body starting with geo: gives null", {"geo:1,2", "geo:1,2", {}}, nullptr},
      {"case-sensitive", {"GEO:1,2", "geo:1,2", {}}, "GEO:1,2"},
      {"short body kept", {"geo", "geo:1,2", {}}, "geo"},
      {"empty body kept", {"", "geo:1,2", {}}, ""},
  };
  for (const auto& c : cases) {
    auto j = body_json(c.message);
    // Also pins that an ordinary location is not live and has null times. The case name is printed
    // on failure, since the loop shares one assertion.
    EXPECT_EQ(j, json({{"type", "location"},
                       {"geo", "geo:1,2"},
                       {"description", c.description},
                       {"live", false},
                       {"until", nullptr},
                       {"updated", nullptr}}))
        << c.name;
  }
}

TEST(MessageBody, LiveLocation) {
  tl::LiveLocation share;
  // Starts at 1000000 ms and lasts 60 s, so the share ends at 1060000.
  share.beacon = tl::BeaconInfo{"Walk", true, 1'000'000, 60s};
  // Captures the share by reference, so the changes made to it further down show up in later
  // calls.
  auto at = [&](std::uint64_t now) { return message_body_json(*build_message_body(share, "@me:x", now)); };

  // Before the first position arrives, `geo` is an empty string while `updated` is null.
  EXPECT_EQ(at(1'030'000), json({{"type", "location"},
                                 {"geo", ""},
                                 {"description", "Walk"},
                                 {"live", true},
                                 {"until", 1'060'000},
                                 {"updated", nullptr}}));
  EXPECT_EQ(at(1'060'000)["live"], false);  // timed out although the flag is still set
  share.latest = tl::BeaconLocation{"geo:51.5,-0.1", 1'020'000};
  auto j = at(1'030'000);
  EXPECT_EQ(j["geo"], "geo:51.5,-0.1");
  EXPECT_EQ(j["updated"], 1'020'000);
  // Switched off by flag at a time when the share would otherwise have 30 s left.
  share.beacon.live = false;
  EXPECT_EQ(at(1'030'000)["live"], false);
}

TEST(MessageBody, PollTally) {
  tl::Poll poll;
  poll.question = "Lunch?";
  poll.kind = tl::PollKind::disclosed;
  poll.max_selections = 2;
  poll.answers = {{"a0", "Pizza"}, {"a1", "Soup"}, {"a2", "Salad"}};
  // One voter picked two answers, so the total is 3 from two people, and "a2" has no entry at all
  // yet must still be listed with 0 votes.
  poll.votes = {{"a0", {"@bob:x"}}, {"a1", {"@bob:x", "@me:x"}}};
  auto j = message_body_json(*build_message_body(poll, "@me:x", 0));
  EXPECT_EQ(j, json({{"type", "poll"},
                     {"question", "Lunch?"},
                     {"answers",
                      {{{"id", "a0"}, {"text", "Pizza"}, {"votes", 1}, {"mine", false}},
                       {{"id", "a1"}, {"text", "Soup"}, {"votes", 2}, {"mine", true}},
                       {{"id", "a2"}, {"text", "Salad"}, {"votes", 0}, {"mine", false}}}},
                     {"ended", false},
                     {"disclosed", true},
                     {"total", 3},
                     {"max", 2}}));
  poll.kind = tl::PollKind::other;
  // The end time of 5 is later than the 0 passed as the current time, yet the poll counts as
  // ended, because only its presence is checked.
  poll.end_time = 5;
  j = message_body_json(*build_message_body(poll, "@me:x", 0));
  EXPECT_EQ(j["disclosed"], false);
  EXPECT_EQ(j["ended"], true);
}

TEST(MessageBody, StickerRedactedEncryptedUnsupported) {
  tl::ImageInfo info;
  info.width = 128;
  info.height = 128;
  info.mimetype = "image/webp";
  // Set on purpose: the expected JSON still has a null thumb for the sticker.
  info.thumbnail_source = mxc("sticker-thumb");
  auto sticker = message_body_json(*build_message_body(tl::Sticker{"party", info, mxc("sticker")}, "@me:x", 0));
  EXPECT_EQ(sticker, json({{"type", "image"},
                           {"media", key("sticker")},
                           {"thumb", nullptr},
                           {"width", 128},
                           {"height", 128},
                           {"caption", nullptr},
                           {"htmlCaption", nullptr},
                           {"name", "party"},
                           {"sticker", true},
                           {"mime", "image/webp"}}));
  EXPECT_EQ(message_body_json(*build_message_body(tl::Redacted{}, "", 0)), json({{"type", "redacted"}}));
  EXPECT_EQ(message_body_json(*build_message_body(tl::UnableToDecrypt{}, "", 0)), json({{"type", "encrypted"}}));
  // Message types with no layout of their own still produce a body, with text the page can show.
  EXPECT_EQ(body_json(tl::ServerNoticeMessage{"Usage limit", "m.server_notice.usage_limit_reached"}),
            json({{"type", "unsupported"}, {"text", "Usage limit"}}));
  EXPECT_EQ(body_json(tl::VerificationRequestMessage{"verify?", "D"}), json({{"type", "unsupported"}, {"text", "verify?"}}));
  EXPECT_EQ(body_json(tl::OtherMessage{"org.example", "x"}), json({{"type", "unsupported"}, {"text", "x"}}));
  // An unknown event kind, in contrast, gives no body at all, so the optional is empty.
  EXPECT_FALSE(build_message_body(tl::OtherMessageLike{"org.example.event"}, "", 0));
}

TEST(MessageBody, SerializeWritesUnderBody) {
  // Starts with another key to show that it is left untouched beside the new "body".
  json item = {{"kind", "message"}};
  serialize_message_body(item, RedactedBody{});
  EXPECT_EQ(item, json({{"kind", "message"}, {"body", {{"type", "redacted"}}}}));
}

}  // namespace
}  // namespace velto
