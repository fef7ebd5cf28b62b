#pragma once
// Small text helpers: Unicode white space at the ends of UTF-8 text, and the ASCII-only forms
// that protocol text (headers, URLs, media types, configuration) calls for.
#include <string>
#include <string_view>

namespace velto::text {

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// True when `text` is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Length in bytes of the Unicode white space character at the start of `text`, 0 when it starts
// with anything else.
std::size_t leading_space_length(std::string_view text);

// Length in bytes of the Unicode white space character that ends `text`, 0 when it ends otherwise.
std::size_t trailing_space_length(std::string_view text);

// Removes ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view text);

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velto::text
