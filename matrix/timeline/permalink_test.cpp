/*
 * Pins down which bytes permalink_encode escapes and how event_permalink joins ids and servers.
 */
#include "matrix/timeline/permalink.hpp"

#include <gtest/gtest.h>

namespace matrix::timeline {
namespace {

TEST(Permalink, EncodesOnlyWhatALinkCannotCarry) {
  EXPECT_EQ(permalink_encode("!abc:example.org"), "!abc:example.org");
  EXPECT_EQ(permalink_encode("$a/b?c#d e"), "$a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(permalink_encode("\"<>\\`{}\x7f\x01"), "%22%3C%3E%5C%60%7B%7D%7F%01");
  // In UTF-8 this letter is the two bytes C3 and A9, each escaped on its own.
  EXPECT_EQ(permalink_encode("é"), "%C3%A9");
  // With no servers, the link ends without a query part.
  EXPECT_EQ(event_permalink("!r:x.org", "$e", {}), "https://matrix.to/#/!r:x.org/$e");
  EXPECT_EQ(event_permalink("!r:x.org", "$e", {"a.org", "b.org"}), "https://matrix.to/#/!r:x.org/$e?via=a.org&via=b.org");
}

}  // namespace
}  // namespace matrix::timeline
