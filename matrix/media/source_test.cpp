/*
 * Runs content URIs through is_valid_content_uri, then checks how parse_content_uri splits a valid
 * one. The refused rows vary one part at a time: scheme, server name, port or media id.
 */
#include "matrix/media/source.hpp"

#include <gtest/gtest.h>

namespace matrix::media {
namespace {

TEST(ContentUri, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"mxc://example.org/abcDEF123-_", true},
      {"mxc://example.org:8448/a", true},
      {"mxc://127.0.0.1/a", true},
      {"mxc://[::1]:8448/a", true},
      {"mxc://[::1]/a", true},
      {"", false},
      {"mxc://", false},
      {"mxc://example.org", false},
      {"mxc://example.org/", false},
      {"mxc:///abc", false},
      {"mxc://example.org/a/b", false},
      {"mxc://example.org/a.b", false},
      {"mxc://exa mple.org/a", false},
      {"mxc://example.org:port/a", false},
      {"mxc://example.org:123456/a", false},
      {"mxc://[::1/a", false},
      {"MXC://example.org/a", false},
      {"https://example.org/a", false},
      {"mxc://../a", false},
      {"mxc://./a", false},
      {"mxc://..:8448/a", false},
      {"mxc://example.org/..", false},
      {"mxc://example.org/.", false},
  };
  // The text is streamed so that a failing row can be told from the others in the loop.
  for (const auto& c : cases) EXPECT_EQ(is_valid_content_uri(c.text), c.valid) << c.text;
  ContentUri parsed;
  ASSERT_TRUE(parse_content_uri("mxc://example.org:8448/media_1", parsed));
  // The port belongs to the server name, so example.org:8448 comes back whole; the split is at the
  // slash after it.
  EXPECT_EQ(parsed.server_name, "example.org:8448");
  EXPECT_EQ(parsed.media_id, "media_1");
}

}  // namespace
}  // namespace matrix::media
