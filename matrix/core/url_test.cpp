/*
 * Checks URL encoding, parsing and target building against literal expected strings. The encoding
 * tests come first, because the target tests rely on the same escaping to keep identifiers inside
 * their segment. The Url tests compare accepted texts with their normalized form and require
 * rejected ones to fail with the kind invalid.
 */
#include "matrix/core/url.hpp"

#include "matrix/core/error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace matrix::core;

TEST(PercentEncode, EncodesEverythingButUnreserved) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("!room/../x?y#z:s"), "%21room%2F..%2Fx%3Fy%23z%3As");
  EXPECT_EQ(percent_encode("a b%c+d&e=f"), "a%20b%25c%2Bd%26e%3Df");
  // One character in UTF-8, but two bytes, and each byte gets its own escape.
  EXPECT_EQ(percent_encode("\xc3\xa4"), "%C3%A4");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(PercentDecode, RoundTripAndMalformed) {
  // All 256 byte values, including zero and those above 127, which catches sign errors in either
  // direction.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // The first escape is cut short, the second has two characters that are not hex digits.
  EXPECT_THROW(percent_decode("%4"), matrix::Error);
  EXPECT_THROW(percent_decode("%zz"), matrix::Error);
}

TEST(BuildTarget, EverySegmentIsEncodedSoIdsCannotChangeThePath) {
  auto base = Url::parse("https://example.org");
  EXPECT_EQ(build_target(base, {"_matrix", "client", "v3", "rooms", "!a/../../b?c#d:x", "state"}),
            "/_matrix/client/v3/rooms/%21a%2F..%2F..%2Fb%3Fc%23d%3Ax/state");
  // Dots are unreserved, so a segment of two dots goes through unchanged.
  EXPECT_EQ(build_target(base, {"_matrix", "client", "v3", "profile", ".."}), "/_matrix/client/v3/profile/..");
  // Unencoded, the value would end at "&" and bring in a second parameter named b.
  EXPECT_EQ(build_target(base, {"x"}, {{"from", "s1&b=2"}, {"dir", "b"}}), "/x?from=s1%26b%3D2&dir=b");
  // A homeserver below a path prefix keeps it.
  EXPECT_EQ(build_target(Url::parse("https://example.org/matrix/"), {"_matrix", "client"}), "/matrix/_matrix/client");
  EXPECT_EQ(build_target(base, {}), "/");
}

TEST(Url, ParseAndSerialize) {
  // The cases cover lower-casing of scheme and host, dropping a default port, keeping any other,
  // the added "/" for an empty path, IPv6 brackets and the removed fragment.
  struct Case {
    std::string text;
    std::string serialized;
  } cases[] = {
      {"https://Matrix.Example.org", "https://matrix.example.org/"},
      {"https://example.org:443/", "https://example.org/"},
      {"http://127.0.0.1:8448", "http://127.0.0.1:8448/"},
      {"HTTP://localhost:80/base/path", "http://localhost/base/path"},
      {"https://[::1]:8448/", "https://[::1]:8448/"},
      {"https://example.org/x?y=1#frag", "https://example.org/x?y=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Url::parse(c.text).str(), c.serialized);
  }
  auto url = Url::parse("https://[::1]:8448/");
  // The brackets belong to the URL syntax and are stripped for connecting, though str() keeps
  // them.
  EXPECT_EQ(url.host_for_connect(), "::1");
  EXPECT_EQ(url.port, 8448);
  EXPECT_EQ(Url::parse("https://example.org").port, 443);
  EXPECT_EQ(Url::parse("http://example.org").origin(), "http://example.org");
}

TEST(Url, Rejects) {
  for (const char* text : {"example.org", "ftp://example.org", "https://", "https:///path", "https://user@example.org",
                           "https://exa mple.org", "https://example.org:0", "https://example.org:99999",
                           "https://example.org/a b"}) {
    SCOPED_TRACE(text);
    try {
      Url::parse(text);
      // Reached only when parse accepts the text; it returns from the test, so later texts are
      // then not tried.
      FAIL();
    } catch (const matrix::Error& e) {
      EXPECT_EQ(e.kind(), matrix::Error::Kind::invalid);
    }
  }
}

}  // namespace
