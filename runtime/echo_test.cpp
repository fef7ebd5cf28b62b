/*
 * Checks echo with a table of inputs around the byte limit, then with a megabyte of text at the
 * default limit.
 */
#include "runtime/echo.hpp"

#include <gtest/gtest.h>

TEST(Echo, CutsLongInputAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven bytes", 10, "eleven byt\u2026"},
      {"ab\u00e9cd", 3, "ab\u2026"},          // é would be cut in half: it goes whole
      {"\u20ac\u20ac", 4, "\u20ac\u2026"},  // three-byte sequences
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::echo(c.in, c.limit), c.out) << c.in;
  // The 100 bytes kept plus the ellipsis, which takes three bytes in UTF-8, make 103.
  EXPECT_EQ(runtime::echo(std::string(1 << 20, 'x')).size(), runtime::kEchoLimit + 3);
}
