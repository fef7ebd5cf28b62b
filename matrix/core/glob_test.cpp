/*
 * Checks the glob functions through tables of pattern, text and expected result, plus a few direct
 * expectations. Whole-text matching, word-bounded search and literal search are covered apart from
 * each other, and a last test feeds a long run of stars to the matcher.
 */
#include "matrix/core/glob.hpp"

#include <gtest/gtest.h>

namespace matrix::core {
namespace {

TEST(Glob, WholeTextMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // "aéc" holds four bytes but three code points, so "a?c" matches it only if "?" takes both bytes
  // of "é".
  const Case cases[] = {
      {"m.notice", "m.notice", true},       {"m.notice", "m.notice2", false}, {"M.NOTICE", "m.notice", true},
      {"m.*", "m.room.message", true},      {"m.*", "n.room", false},         {"*", "", true},
      {"", "", true},                        {"", "x", false},                 {"a?c", "abc", true},
      {"a?c", "ac", false},                  {"a?c", "aéc", true},             {"*.example.org", "a.b.example.org", true},
      {"*.example.org", "example.org", false}, {"**a", "a", true},             {"a*b*c", "aXbYbZc", true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation line.
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
}

TEST(Glob, WordBoundedSearchInText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"alice", "hello Alice!", true},
      {"alice", "hello alice2", false},       // the word goes on
      {"alice", "malice aforethought", false},  // it starts inside another word
      {"@room", "attention @room please", true},
      {"@room", "x@room", false},
      {"ali*", "ask alison", true},
      {"lunch time", "is it lunch time yet", true},
      {"é", "café", false},  // non-ASCII letters are word characters
      {"café", "un café, merci", true},
      {"b?b", "bob", true},
      {"", "", false},  // an empty pattern (a user id without a localpart) finds nothing
      {"", "a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(glob_match_words(c.pattern, c.text), c.matches);
  }
}

TEST(Glob, LiteralSearchTakesWildcardsAsCharacters) {
  EXPECT_TRUE(contains_words("Star*", "hi star* how are you"));
  // As a literal, "Star*" needs a real star in the text; the next line shows the same string
  // matching as a pattern.
  EXPECT_FALSE(contains_words("Star*", "hi starling"));
  EXPECT_TRUE(glob_match_words("Star*", "hi starling"));
}

// Trying every split of 2000 characters among 200 stars would practically never end; the state-set
// matcher does at most about 201 × 2000 steps. The "b" case has to exhaust the whole text before
// it fails.
TEST(Glob, RunsOfStars) {
  const std::string pattern(200, '*');
  const std::string text(2000, 'a');
  EXPECT_TRUE(glob_match(pattern + "a", text));
  EXPECT_FALSE(glob_match(pattern + "b", text));
}

}  // namespace
}  // namespace matrix::core
