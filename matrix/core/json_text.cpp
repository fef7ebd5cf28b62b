/*
 * Turns a JSON value into compact text by walking it recursively and appending to one caller-owned
 * string, so nested values need no temporary strings of their own. Keys and string values share
 * one path: a scan eight bytes at a time decides whether the text can be copied between quotes or
 * has to go through dump(). Integers are formatted in a stack buffer, and floats are left to
 * dump() so that their text matches.
 */
#include "matrix/core/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace matrix::core {

using nlohmann::json;

namespace {

// True when none of the 8 bytes needs escaping or is outside ASCII: below 0x20, '"', '\\' or
// 0x80 and above.
bool plain_ascii_word(std::uint64_t w) {
  // Subtracting 1 from a zero byte sets its high bit, which `& ~x` keeps only where that bit was
  // clear before. XOR with a repeated character makes matching bytes zero: 0x22 ^ 0x22 = 0x00,
  // then 0x00 - 0x01 = 0xFF, so a quote is found. A borrow can mark a neighbouring byte wrongly,
  // but only once a real match lies below it, so the yes-or-no answer stays exact.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

bool plain_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word without needing the string to be aligned; byte order is irrelevant
    // because all eight bytes get the same test.
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!plain_ascii_word(w)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, const std::string& s) {
  if (!plain_ascii(s)) {
    out += json(s).dump();  // escapes and checks the UTF-8 as dump() does
    return;
  }
  out.push_back('"');
  out += s;
  out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int n) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // always fits and `ec` needs no check. It writes no terminator; `end` marks the length.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

void append_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_json(out, member);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    // Kept apart from the signed case so that 18446744073709551615 is not printed as -1.
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    default: out += value.dump(); return;  // floats (dump's own number format), binary, discarded
  }
}

}  // namespace matrix::core
