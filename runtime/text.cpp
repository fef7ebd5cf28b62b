/*
 * Measures and strips white space at the ends of UTF-8 text without copying it, and lower-cases
 * ASCII. trim keeps cutting off the length that leading_space_length or trailing_space_length
 * reports until that is 0. The trailing check runs the leading one on ever longer tails, so both
 * ends share one table of code points.
 */
#include "runtime/text.hpp"

namespace velto::text {
namespace {

bool is_space_code_point(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, std::size_t len) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended. C2 A0 gives
  // (0x02 << 6) | 0x20 = 0xA0.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return 0;
  }
}

}  // namespace

std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  // Four-byte sequences get 0, like stray continuation bytes: no white space code point needs four
  // bytes.
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  return is_space_code_point(decode(text, len)) ? len : 0;
}

std::size_t trailing_space_length(std::string_view text) {
  // White space code points are at most 3 bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    // For text ending in E3 80 80, the tails 80 and 80 80 give 0 but start with a continuation
    // byte, so the loop goes on until all three bytes match as U+3000.
    auto tail = text.substr(text.size() - len);
    if (leading_space_length(tail) == len) return len;
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80) return 0;  // a lead byte that is no space
  }
  return 0;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (auto n = leading_space_length(text)) text.remove_prefix(n);
  while (auto n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace velto::text
