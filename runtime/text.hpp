#pragma once
// Small UTF-8 helpers: Unicode white space at the ends of a text.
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

}  // namespace velto::text
