/*
 * Checks the attachment builders from the facts about a file up to the finished message JSON. The
 * early tests cover the pure steps: choosing kind and fields, scaling a waveform, building a
 * caption. The later ones fill UploadedFile values by hand and compare whole contents, so an extra
 * or missing key fails as well as a wrong value. Nothing is uploaded or encrypted; sources are
 * fixed strings.
 */
#include "matrix/room/attachment_content.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace matrix::room {
namespace {

using nlohmann::json;

TEST(AttachmentInfo, FieldsOfEachKind) {
  AttachmentFacts all;
  all.width = 640;
  all.height = 480;
  all.duration_ms = 1500;
  all.waveform = {0.5f};
  // The facts offer every field in each row, so an empty one in the expected value proves that the
  // kind dropped it. The initializers are positional: kind, duration, size, width, height,
  // waveform.
  struct Case {
    bool voice;
    const char* top;
    AttachmentInfo want;
  } cases[] = {
      {true, "audio", {AttachmentKind::voice, 1500, 10, {}, {}, std::vector<float>{0.5f}}},
      {true, "image", {AttachmentKind::voice, 1500, 10, {}, {}, std::vector<float>{0.5f}}},  // voice wins
      {false, "image", {AttachmentKind::image, {}, 10, 640, 480, {}}},
      {false, "video", {AttachmentKind::video, 1500, 10, 640, 480, {}}},
      {false, "audio", {AttachmentKind::audio, 1500, 10, {}, {}, {}}},
      {false, "application", {AttachmentKind::file, {}, 10, {}, {}, {}}},  // a pdf with a size given
      {false, "Image", {AttachmentKind::file, {}, 10, {}, {}, {}}},        // compared exactly
  };
  for (const auto& c : cases) {
    auto facts = all;
    facts.voice = c.voice;
    EXPECT_EQ(build_attachment_info(facts, c.top, 10), c.want) << c.top << " voice=" << c.voice;
  }
  // A voice message without samples still carries an (empty) waveform.
  AttachmentFacts bare;
  // An engaged optional holding an empty vector is expected here, which differs from no waveform.
  bare.voice = true;
  EXPECT_EQ(build_attachment_info(bare, "audio", 3).waveform, std::vector<float>{});
  // Sizes a Matrix integer cannot carry are left out.
  EXPECT_EQ(build_attachment_info({}, "text", (1ull << 53) - 1).size, (1ull << 53) - 1);
  EXPECT_FALSE(build_attachment_info({}, "text", 1ull << 53).size);
}

TEST(AttachmentInfo, WaveformIsScaledToWhatReceiversRead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The small values sit on both sides of the rounding point: 0.0004 * 1024 is about 0.41 and
  // gives 0, 0.0006 * 1024 is about 0.61 and gives 1. The values after them leave the 0..1 range
  // or are not finite.
  std::vector<float> samples{0.0f, 1.0f, 0.5f, 0.25f, 0.0004f, 0.0006f, 1.7f, -0.3f, nan, inf, -inf};
  std::vector<int> want{0, 1024, 512, 256, 0, 1, 1024, 0, 0, 1024, 0};
  EXPECT_EQ(scale_waveform(samples), want);
  EXPECT_TRUE(scale_waveform({}).empty());
}

TEST(AttachmentCaption, BlankIsNoneAndMarkdownIsRendered) {
  EXPECT_FALSE(build_caption(std::nullopt));
  // The ideographic space U+3000 counts as blank too, so the check must go beyond ASCII.
  EXPECT_FALSE(build_caption(std::string(" \t\n\u3000")));
  auto plain = build_caption(std::string("holiday"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "holiday");
  EXPECT_FALSE(plain->formatted_body);
  // The outer spaces stay in the body, since it keeps the text as written. The rendering is merely
  // searched, which leaves its surrounding whitespace open.
  auto bold = build_caption(std::string("  **sun**  "));
  ASSERT_TRUE(bold);
  EXPECT_EQ(bold->body, "  **sun**  ");
  ASSERT_TRUE(bold->formatted_body);
  EXPECT_NE(bold->formatted_body->find("<strong>sun</strong>"), std::string::npos);
}

TEST(AttachmentContent, VoiceMessageInAnEncryptedRoom) {
  // Just the key, iv, hash and URL are set; the other members of the expected "file" object, such
  // as "alg" and "v", have to come from the defaults or the serializer.
  media::EncryptedFile file;
  file.url = "mxc://hs/abc";
  file.key.k = "k";
  file.iv = "iv";
  file.hashes["sha256"] = "h";
  UploadedFile voice{"voice.webm", "audio/webm", file, {}};
  voice.info.kind = AttachmentKind::voice;
  voice.info.duration_ms = 1500;
  voice.info.size = 4000;
  // Scaled by 1024 these become 0, 512 and 1024 in the expected block, while "info" carries no
  // waveform.
  voice.info.waveform = std::vector<float>{0.0f, 0.5f, 1.0f};
  auto content = attachment_content(voice, std::nullopt);
  EXPECT_EQ(content, json::parse(R"({
    "msgtype": "m.audio", "body": "voice.webm", "filename": "voice.webm",
    "file": {"url": "mxc://hs/abc", "key": {"kty": "oct", "key_ops": ["encrypt", "decrypt"], "alg": "A256CTR",
             "k": "k", "ext": true}, "iv": "iv", "hashes": {"sha256": "h"}, "v": "v2"},
    "info": {"mimetype": "audio/webm", "size": 4000, "duration": 1500},
    "org.matrix.msc1767.audio": {"duration": 1500, "waveform": [0, 512, 1024]},
    "org.matrix.msc3245.voice": {}
  })"));
}

TEST(AttachmentContent, ImageWithCaptionAndGallery) {
  UploadedFile image{"Photo.JPG", "image/jpeg", std::string("mxc://hs/img"), {}};
  image.info = {AttachmentKind::image, {}, 2048, 640, 480, {}};
  UploadedFile doc{"a.pdf", "application/pdf", std::string("mxc://hs/pdf"), {}};
  doc.info = {AttachmentKind::file, {}, 99, {}, {}, {}};
  auto caption = build_caption(std::string("**look**"));

  // With a caption, "body" holds its Markdown source and the file name survives in "filename"
  // alone.
  EXPECT_EQ(attachment_content(image, caption), json::parse(R"({
    "msgtype": "m.image", "body": "**look**", "filename": "Photo.JPG",
    "format": "org.matrix.custom.html", "formatted_body": "<strong>look</strong>",
    "url": "mxc://hs/img", "info": {"mimetype": "image/jpeg", "size": 2048, "w": 640, "h": 480}
  })"));

  // Without a caption the gallery's body is empty and has no format keys; the file names appear in
  // the items, which keep the order of the input.
  EXPECT_EQ(gallery_content({image, doc}, std::nullopt), json::parse(R"({
    "msgtype": "dm.filament.gallery", "body": "",
    "items": [
      {"itemtype": "m.image", "body": "Photo.JPG", "filename": "Photo.JPG", "url": "mxc://hs/img",
       "info": {"mimetype": "image/jpeg", "size": 2048, "w": 640, "h": 480}},
      {"itemtype": "m.file", "body": "a.pdf", "filename": "a.pdf", "url": "mxc://hs/pdf",
       "info": {"mimetype": "application/pdf", "size": 99}}
    ]
  })"));
  EXPECT_EQ(gallery_content({image, doc}, caption).at("body"), "**look**");
}

}  // namespace
}  // namespace matrix::room
