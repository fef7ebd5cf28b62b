#include "matrix/core/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <utility>
#include <vector>

namespace matrix::core {
namespace {

// A parser for network JSON that builds the same values as nlohmann's (numbers, duplicate keys,
// string escapes and UTF-8 checks alike) in one pass over the text, without its per-character
// reader or a separate look for the depth: a sync answer of many rooms is megabytes of it.
// Containers nested deeper than the bound are checked and left out, with their key.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  // A discarded value when the text is not JSON.
  json parse() {
    try {
      // A byte order mark may come first, whole.
      if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
        if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
          return json(json::value_t::discarded);
        p_ += 3;
      }
      json out;
      skip_space();
      value(out, 0);
      skip_space();
      if (p_ != end_) fail();
      return out;
    } catch (const Invalid&) {
      return json(json::value_t::discarded);
    }
  }

 private:
  struct Invalid {};
  [[noreturn]] static void fail() { throw Invalid{}; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  char peek() const { return p_ != end_ ? *p_ : '\0'; }

  void expect_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) fail();
    p_ += word.size();
  }

  // `enclosing` is how many containers hold this value. False when it is a container nested too
  // deep (checked, not kept).
  bool value(json& out, std::size_t enclosing) {
    switch (peek()) {
      case '{':
        if (enclosing >= max_depth_) return skip_container();
        object(out, enclosing + 1);
        return true;
      case '[':
        if (enclosing >= max_depth_) return skip_container();
        array(out, enclosing + 1);
        return true;
      case '"': {
        std::string text;
        string(text);
        out = std::move(text);
        return true;
      }
      case 't': expect_word("true"); out = true; return true;
      case 'f': expect_word("false"); out = false; return true;
      case 'n': expect_word("null"); out = nullptr; return true;
      default: number(out); return true;
    }
  }

  void object(json& out, std::size_t depth) {
    ++p_;  // {
    out = json::value_t::object;
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (peek() == '}') {
      ++p_;
      return;
    }
    std::string key;
    for (;;) {
      if (peek() != '"') fail();
      key.clear();
      string(key);
      skip_space();
      if (peek() != ':') fail();
      ++p_;
      skip_space();
      // A repeated key takes the later value.
      auto [at, added] = members.try_emplace(key);
      if (!added) at->second = json();
      if (!value(at->second, depth)) members.erase(at);
      skip_space();
      const char c = peek();
      ++p_;
      if (c == '}') return;
      if (c != ',') fail();
      skip_space();
    }
  }

  void array(json& out, std::size_t depth) {
    ++p_;  // [
    out = json::value_t::array;
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth)) items.pop_back();
      skip_space();
      const char c = peek();
      ++p_;
      if (c == ']') return;
      if (c != ',') fail();
      skip_space();
    }
  }

  // Checks a container without keeping it, with a stack of its own rather than recursion: it may
  // be nested as deep as the text is long.
  bool skip_container() {
    std::vector<char> open;  // the closing bracket of each open container
    std::string scratch;
    json number_value;
    for (;;) {
      // At the start of a value.
      const char c = peek();
      if (c == '{' || c == '[') {
        ++p_;
        open.push_back(c == '{' ? '}' : ']');
        skip_space();
        if (peek() == open.back()) {
          ++p_;
          open.pop_back();
        } else {
          if (open.back() == '}') member_key(scratch);
          continue;
        }
      } else if (c == '"') {
        scratch.clear();
        string(scratch);
      } else if (c == 't') {
        expect_word("true");
      } else if (c == 'f') {
        expect_word("false");
      } else if (c == 'n') {
        expect_word("null");
      } else {
        number(number_value);
      }
      // After a value: close containers or go on to the next member.
      for (;;) {
        if (open.empty()) return false;
        skip_space();
        const char next = peek();
        ++p_;
        if (next == open.back()) {
          open.pop_back();
          continue;
        }
        if (next != ',') fail();
        skip_space();
        if (open.back() == '}') member_key(scratch);
        break;
      }
    }
  }

  // A member's key and colon, leaving the reader at its value.
  void member_key(std::string& scratch) {
    if (peek() != '"') fail();
    scratch.clear();
    string(scratch);
    skip_space();
    if (peek() != ':') fail();
    ++p_;
    skip_space();
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail();
  }

  unsigned code_unit() {
    if (end_ - p_ < 4) fail();
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) u = (u << 4) | static_cast<unsigned>(hex(p_[i]));
    p_ += 4;
    return u;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes at p_ (RFC 3629), or 0.
  std::size_t utf8_sequence() const {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto in = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) { return i < end_ - p_ && at(i) >= lo && at(i) <= hi; };
    const unsigned lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
      return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (lead == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // A string at p_ (its opening quote), appended to `out` unescaped.
  void string(std::string& out) {
    ++p_;  // "
    for (;;) {
      // Plain printable ASCII is copied in runs.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) fail();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail();  // control characters must be escaped
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) fail();
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (end_ - p_ < 2) fail();
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = code_unit();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs its low one at once.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail();
            p_ += 2;
            const unsigned low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail();
          }
          append_utf8(out, cp);
          break;
        }
        default: fail();
      }
    }
  }

  // Integers without a fraction or exponent are kept exact when they fit 64 bits (unsigned when
  // not negative); every other number is a double, refused when it overflows.
  void number(json& out) {
    const char* start = p_;
    const bool negative = peek() == '-';
    if (negative) ++p_;
    const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) fail();
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    const char* int_end = p_;
    bool is_float = false;
    if (peek() == '.') {
      ++p_;
      if (!digit()) fail();
      while (digit()) ++p_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digit()) fail();
      while (digit()) ++p_;
      is_float = true;
    }
    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d != int_end; ++d) {
        const auto v = static_cast<std::uint64_t>(*d - '0');
        if (magnitude > (UINT64_MAX - v) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + v;
      }
      if (fits && !negative) {
        out = magnitude;
        return;
      }
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      if (fits && magnitude <= most_negative) {
        out = magnitude == most_negative ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return;
      }
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ptr != p_) fail();
    if (ec == std::errc::result_out_of_range) {
      // Too large is refused; too small to represent is zero (or the nearest subnormal), as
      // the C library reads it.
      d = c_locale_strtod(start, p_);
    }
    if (!std::isfinite(d)) fail();
    out = d;
  }

  static double c_locale_strtod(const char* start, const char* stop) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string text(start, stop);
    return strtod_l(text.c_str(), nullptr, c_locale);
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

}  // namespace

json parse_network_json(std::string_view text) { return Parser(text, max_network_json_depth).parse(); }

std::size_t json_depth(const json& value, std::size_t limit) {
  // Recursion that stops past the limit: at most limit + 1 calls deep, whatever the value's depth,
  // and no allocation (sync checks every event it keeps).
  if (!value.is_structured()) return 0;
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  for (const json& child : value) {
    deepest = std::max(deepest, json_depth(child, limit - 1));
    if (deepest >= limit) break;  // already deeper than the limit
  }
  return deepest + 1;
}

json parse_json_object(std::string_view body, std::string_view what) {
  auto value = parse_network_json(body);
  if (value.is_discarded()) throw Error(Error::Kind::protocol, fmt::format("{} is not valid JSON", what));
  if (!value.is_object()) throw Error(Error::Kind::protocol, fmt::format("{} is not a JSON object", what));
  return value;
}

const json* member_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_at(const json& object, std::string_view key) {
  const json* value = member_at(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const json& object_at(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json* value = member_at(object, key);
  return value && value->is_object() ? *value : empty;
}

std::optional<std::string> get_string(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> get_int(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string require_string(const json& object, std::string_view key, std::string_view what) {
  auto value = get_string(object, key);
  if (!value) throw Error(Error::Kind::protocol, fmt::format("{} has no \"{}\" text", what, key));
  return *value;
}

}  // namespace matrix::core
