#include "matrix/core/glob.hpp"

#include <algorithm>
#include <vector>

namespace matrix::core {
namespace {

// Code points of UTF-8 text with ASCII letters lowered; a byte that does not start a valid
// sequence stands for itself, so malformed text still matches byte for byte.
std::vector<char32_t> folded_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c >= 0x80;
}

// A set of positions in the pattern, run as a small NFA: O(text × pattern) and no backtracking,
// so a hostile pattern of many stars costs no more than a plain one.
class Matcher {
 public:
  Matcher(std::string_view pattern, bool literal) : pattern_(folded_code_points(pattern)), literal_(literal) {}

  std::size_t size() const { return pattern_.size(); }

  // Adds position `p` and every position reachable from it over "*" without consuming text.
  void add(std::vector<char>& states, std::size_t p) const {
    while (p <= pattern_.size() && !states[p]) {
      states[p] = 1;
      if (p == pattern_.size() || literal_ || pattern_[p] != U'*') break;
      ++p;
    }
  }

  void step(const std::vector<char>& from, std::vector<char>& to, char32_t c) const {
    std::fill(to.begin(), to.end(), 0);
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
      if (!from[p]) continue;
      const char32_t want = pattern_[p];
      if (!literal_ && want == U'*')
        add(to, p);
      else if ((!literal_ && want == U'?') || want == c)
        add(to, p + 1);
    }
  }

 private:
  std::vector<char32_t> pattern_;
  bool literal_;
};

bool search_words(const Matcher& m, std::string_view text) {
  const auto chars = folded_code_points(text);
  std::vector<char> states(m.size() + 1, 0), next(m.size() + 1, 0);
  for (std::size_t i = 0;; ++i) {
    // A match may start wherever a word may start (the text's start, or after a non-word
    // character) and must end where a word may end.
    const bool boundary_before = i == 0 || !is_word_char(chars[i - 1]);
    const bool boundary_after = i == chars.size() || !is_word_char(chars[i]);
    if (boundary_before) m.add(states, 0);
    if (states[m.size()] && boundary_after) return true;
    if (i == chars.size()) return false;
    m.step(states, next, chars[i]);
    states.swap(next);
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const Matcher m(pattern, false);
  const auto chars = folded_code_points(text);
  std::vector<char> states(m.size() + 1, 0), next(m.size() + 1, 0);
  m.add(states, 0);
  for (char32_t c : chars) {
    m.step(states, next, c);
    states.swap(next);
  }
  return states[m.size()] != 0;
}

bool glob_match_words(std::string_view pattern, std::string_view text) {
  return !pattern.empty() && search_words(Matcher(pattern, false), text);
}

bool contains_words(std::string_view needle, std::string_view text) {
  return !needle.empty() && search_words(Matcher(needle, true), text);
}

}  // namespace matrix::core
