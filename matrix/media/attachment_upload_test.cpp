/*
 * Checks the two JSON forms built from the same attachment plans: the echo content, shown while
 * the files have no content URI yet, and the upload record, which keeps what the upload needs. A
 * plain image and an encrypted voice message go through both, alone or as a gallery.
 */
#include "matrix/media/attachment_upload.hpp"

#include <gtest/gtest.h>

namespace matrix::media {
namespace {

using nlohmann::json;

TEST(AttachmentUpload, EchoShowsTheMessageWithoutItsContentUris) {
  AttachmentPlan image{{"/tmp/a", 10, "image/png", "a.png", std::nullopt}, "image/png",
                       {room::AttachmentKind::image, {}, 10, 4, 3, {}}};
  AttachmentPlan voice{{"/tmp/b", 20, "application/octet-stream", "Voice message.webm", EncryptedFile{}}, "audio/webm",
                       {room::AttachmentKind::voice, 1500, 20, {}, {}, std::vector<float>{0.5f}}};
  auto caption = room::build_caption(std::string("two"));

  auto single = attachment_echo_content({voice}, std::nullopt);
  EXPECT_EQ(single["msgtype"], "m.audio");
  EXPECT_EQ(single["body"], "Voice message.webm");
  EXPECT_EQ(single["url"], "");
  // The voice copy is staged encrypted, yet the echo uses the plain "url" form with an empty
  // value.
  EXPECT_FALSE(single.contains("file"));
  // The event content carries the 0.5 sample as the integer 512, while the record checked below
  // keeps it as 0.5.
  EXPECT_EQ(single["org.matrix.msc1767.audio"]["waveform"], json::array({512}));

  auto gallery = attachment_echo_content({image, voice}, caption);
  EXPECT_EQ(gallery["msgtype"], "dm.filament.gallery");
  EXPECT_EQ(gallery["body"], "two");
  ASSERT_EQ(gallery["items"].size(), 2u);
  EXPECT_EQ(gallery["items"][0]["itemtype"], "m.image");
  EXPECT_EQ(gallery["items"][1]["itemtype"], "m.audio");

  // The record keeps what the upload needs, the key of an encrypted copy included.
  auto record = attachment_upload_record({image, voice}, caption);
  EXPECT_EQ(record["caption"], json({{"body", "two"}}));
  EXPECT_EQ(record["files"][0]["staged"]["file"], "/tmp/a");
  EXPECT_FALSE(record["files"][0]["staged"].contains("encrypted"));
  EXPECT_TRUE(record["files"][1]["staged"].contains("encrypted"));
  EXPECT_EQ(record["files"][1]["info"], json::parse(R"({"kind":"voice","duration_ms":1500,"size":20,"waveform":[0.5]})"));
}

}  // namespace
}  // namespace matrix::media
