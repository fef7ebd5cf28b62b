#pragma once
// Glob patterns as Matrix uses them in push rules and server ACLs: "*" matches any run of
// characters (also none), "?" exactly one character, everything else itself. Matching ignores
// ASCII letter case and works on Unicode code points, so "?" takes a whole multi-byte character.
#include <string_view>

namespace matrix::core {

// The whole of `text` matches `pattern`.
bool glob_match(std::string_view pattern, std::string_view text);

// Some part of `text` that starts and ends at a word boundary matches `pattern`. A word is a
// run of letters, digits and "_"; every character outside ASCII counts as a letter, so a word in
// any script is never cut in two. An empty pattern finds nothing.
bool glob_match_words(std::string_view pattern, std::string_view text);

// Like glob_match_words, with "*" and "?" in `needle` standing for themselves.
bool contains_words(std::string_view needle, std::string_view text);

}  // namespace matrix::core
