/*
 * Checks parse_mime_type and mime_type_for_file_name through their public results. Parsing is
 * tested as a round trip, from text to fields and back through str(), and against malformed input.
 */
#include "matrix/media/mime.hpp"

#include <gtest/gtest.h>

namespace matrix::media {
namespace {

// Type, subtype and parameter names come back in lower case while values keep their spelling.
// str() quotes a value only when it has to: opus stays bare, but a b"c is quoted and its quote
// escaped.
TEST(MimeType, ParsesTypesWithParametersAndRefusesTheRest) {
  auto parsed = parse_mime_type(" Audio/WebM ; codecs=opus; Name=\"a b\\\"c\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->essence(), "audio/webm");
  ASSERT_EQ(parsed->parameters.size(), 2u);
  EXPECT_EQ(parsed->parameters[0], (std::pair<std::string, std::string>{"codecs", "opus"}));
  EXPECT_EQ(parsed->parameters[1], (std::pair<std::string, std::string>{"name", "a b\"c"}));
  EXPECT_EQ(parsed->str(), "audio/webm; codecs=opus; name=\"a b\\\"c\"");

  for (const char* bad : {"", "image", "image/", "/png", "image/png;", "image/png; x", "image/png; x=\"open",
                          "image png", "image/png extra", "imäge/png"})
    EXPECT_FALSE(parse_mime_type(bad)) << bad;
}

// Just the text after the last dot counts, so archive.tar.GZ is looked up as gz, and a bare png is
// its own extension.
TEST(MimeType, ByFileNameExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Photo.JPG", "image/jpeg"},           {"archive.tar.GZ", "application/octet-stream"},
      {"png", "image/png"},                  {"file.", "application/octet-stream"},
      {"", "application/octet-stream"},      {"clip.mp4", "video/mp4"},
      {"a.M4V", "video/mp4"},                {"talk.opus", "audio/ogg"},
      {"song.flac", "audio/flac"},           {"notes.md", "text/plain"},
      {"drawing.svg", "image/svg+xml"},      {"movie.mkv", "video/x-matroska"},
      {"report.pdf", "application/pdf"},     {"x.wav", "audio/wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_file_name(c.name).essence(), c.type) << c.name;
}

}  // namespace
}  // namespace matrix::media
