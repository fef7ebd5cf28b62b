/*
 * Table-driven checks of URL parsing, size limits, type recognition and response headers. Query
 * cases go through parse_media_request rather than the smaller helpers, so splitting, decoding and
 * value parsing are tested in combination. The later tables cover signature order and the
 * conditions under which a page's hint may become the content type.
 */
#include "src/media/media_request.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

// The cases cover URLs with and without an authority, repeated slashes, and a query or fragment
// after the path. Only leading slashes are dropped, so a trailing one stays part of the key.
TEST(MediaRequest, KeyIsThePathWithoutLeadingSlashes) {
  struct Case {
    std::string url, key;
  } cases[] = {
      {"media://localhost/0123456789abcdef", "0123456789abcdef"},
      {"media://localhost///0123456789abcdef?s=3", "0123456789abcdef"},
      {"media://localhost/0123456789abcdef/", "0123456789abcdef/"},  // names nothing
      {"media://localhost/%30123", "%30123"},                          // not percent-decoded
      {"media://localhost", ""},
      {"/abc#frag", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_media_request(c.url).key, c.key) << c.url;
}

// An absent size and a zero size are different results: "s=0" is kept as 0 here, and raising it to
// the minimum is left to clamp_thumbnail_size.
TEST(MediaRequest, SizeParameter) {
  struct Case {
    std::string query;
    std::optional<std::uint32_t> size;
  } cases[] = {
      {"s=320", 320},
      {"s=0", 0},
      {"s=%2B12", 12},           // an escaped plus sign is allowed
      {"s=+12", std::nullopt},   // an unescaped one decodes to a space
      {"s=-1", std::nullopt},
      {"s=", std::nullopt},
      {"s", std::nullopt},
      {"s=12px", std::nullopt},
      {"s=4294967295", 4294967295u},
      {"s=4294967296", std::nullopt},  // beyond 32 bits
      {"s=10&s=x", std::nullopt},      // a later unreadable size clears the earlier one
      {"s=x&s=10", 10},
      {"S=10&size=10", std::nullopt},  // names are exact
      {"&&s=7&", 7},
  };
  // The query text is streamed into the message so that a failing row can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(parse_media_request("media://localhost/k?" + c.query).size, c.size) << c.query;
}

// The parser keeps whatever text was decoded, even a line break; rejecting such a value is the
// task of media_content_type. An "m" without a value gives an empty string, whereas a missing "m"
// gives none.
TEST(MediaRequest, MimeParameterIsFormDecoded) {
  struct Case {
    std::string query;
    std::optional<std::string> mime;
  } cases[] = {
      {"", std::nullopt},
      {"m=audio%2Fogg", "audio/ogg"},
      {"m=", ""},
      {"m", ""},
      {"m=a+b", "a b"},
      {"m=x%0Ay", "x\ny"},
      {"m=%FF", "\xEF\xBF\xBD"},  // invalid UTF-8 is replaced
      {"m=a&m=b", "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_media_request("media://localhost/k?" + c.query).mime, c.mime) << c.query;
}

// Covers values below, inside and above the range: 10 rises to 32, 320 is unchanged and 5000 drops
// to 1600.
TEST(MediaRequest, ThumbnailSizeIsClamped) {
  EXPECT_EQ(clamp_thumbnail_size(0), 32u);
  EXPECT_EQ(clamp_thumbnail_size(10), 32u);
  EXPECT_EQ(clamp_thumbnail_size(320), 320u);
  EXPECT_EQ(clamp_thumbnail_size(5000), 1600u);
}

// Copies through iterators, so zero bytes inside the text are kept.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The "s" suffix makes std::string literals with their full length; built from a plain C string,
// the RIFF rows would end at the first zero byte.
TEST(MediaSniffing, Table) {
  using namespace std::string_literals;
  // In the RIFF rows four zero bytes fill offsets 4 to 7, which puts "WAVE" or "WEBP" at offset 8.
  // The MP4 literal is written in two pieces because the "f" of "ftyp" is a hex digit and would
  // otherwise be read as part of the \x18 escape.
  struct Case {
    std::string content, type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"GIF89a"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"\xFF\xD8"s, "application/octet-stream"},  // too short for the JPEG row
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/wav"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WEB"s, "application/octet-stream"},  // shorter than 12 bytes
      {"\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"OggSftyp"s, "video/mp4"},  // the ftyp row comes before the Ogg row
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {"OggS\0\x02"s, "audio/ogg"},
      {"ID3\x04"s, "audio/mpeg"},
      {"\xFF\xFB\x90"s, "audio/mpeg"},
      {"%PDF-1.7"s, "application/pdf"},
      {"<svg xmlns="s, "application/octet-stream"},
      {"G"s, "application/octet-stream"},
      {""s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_type(bytes(c.content)), c.type) << c.content;
}

// Accepted hints come back unchanged, parameters included. Among the rejected ones, the uppercase
// SVG row shows that the comparison ignores case, and the row with a line break shows that
// parameters and trailing text do not escape the header check.
TEST(MediaContentType, HintOnlyReplacesUnrecognisedContentWithSafeMediaTypes) {
  struct Case {
    std::string sniffed;
    std::optional<std::string> hint;
    std::string type;
  } cases[] = {
      {"application/octet-stream", "audio/ogg", "audio/ogg"},
      {"application/octet-stream", "video/quicktime", "video/quicktime"},
      {"application/octet-stream", "image/heic", "image/heic"},
      {"application/octet-stream", "audio/ogg; codecs=opus", "audio/ogg; codecs=opus"},
      {"image/png", "image/jpeg", "image/png"},  // a hint never overrides a recognised type
      {"application/octet-stream", std::nullopt, "application/octet-stream"},
      // Types the page could run script in, or that are not media at all, never become the type.
      {"application/octet-stream", "image/svg+xml", "application/octet-stream"},
      {"application/octet-stream", "IMAGE/SVG+XML", "application/octet-stream"},
      {"application/octet-stream", "text/html", "application/octet-stream"},
      {"application/octet-stream", "application/xhtml+xml", "application/octet-stream"},
      {"application/octet-stream", "application/javascript", "application/octet-stream"},
      {"application/octet-stream", "", "application/octet-stream"},
      {"application/octet-stream", "image/", "application/octet-stream"},
      {"application/octet-stream", "audio/ogg\r\nX-Evil: 1", "application/octet-stream"},
      {"application/octet-stream", "audio/og\x7fg", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_content_type(c.sniffed, c.hint), c.type) << c.hint.value_or("<none>");
}

TEST(MediaResponse, HeadersInOrder) {
  auto headers = media_response_headers("image/png");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "image/png"},
      {"Cache-Control", "private, max-age=31536000, immutable"},
      {"Accept-Ranges", "none"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Comparing whole vectors also fails on an extra, missing or reordered header.
  EXPECT_EQ(headers, expected);
}

}  // namespace
}  // namespace velto
