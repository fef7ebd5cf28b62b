#include "matrix/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace {

using namespace matrix::core;

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(NetworkJson, KeepsEverythingUpToTheDepthBound) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"flat", R"({"a":1,"b":"x"})"},
      {"at the bound", nested_arrays(max_network_json_depth)},
      {"brackets inside strings do not count", R"({"s":")" + std::string(500, '[') + R"(\"]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_network_json(c.text);
    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(value, json::parse(c.text));
  }
  EXPECT_TRUE(parse_network_json("{\"a\":").is_discarded());
  EXPECT_TRUE(parse_network_json(std::string(200, '[')).is_discarded());  // not JSON, however deep
}

TEST(NetworkJson, LeavesOutWhatIsNestedTooDeepAndKeepsTheRest) {
  const std::string text = R"({"keep":[1,{"k":"v"}],"deep":)" + nested_arrays(100'000) +
                           R"(,"list":[)" + nested_arrays(max_network_json_depth + 5) + R"(,7]})";
  auto value = parse_network_json(text);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["keep"], json::parse(R"([1,{"k":"v"}])"));
  EXPECT_EQ(value["list"].back(), 7);
  EXPECT_LE(json_depth(value, 1'000), max_network_json_depth);
  // What is left is ordinary JSON: it copies, prints and parses again without a discarded value.
  json copy = value;
  auto again = json::parse(copy.dump());
  EXPECT_EQ(again, value);
}

TEST(NetworkJson, AnswersAreParsedWithTheBound) {
  auto value = parse_json_object(R"({"x":)" + nested_arrays(100'000) + "}", "the answer");
  EXPECT_LE(json_depth(value, 1'000), max_network_json_depth);
  EXPECT_THROW(parse_json_object("[]", "the answer"), matrix::Error);
}

// What nlohmann's own parser makes of the text with the same depth bound: the reference the
// network parser must match value for value.
json reference_parse(const std::string& text) {
  json::parser_callback_t keep_shallow = [](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      return static_cast<std::size_t>(depth) < max_network_json_depth;
    return true;
  };
  return json::parse(text, keep_shallow, /*allow_exceptions=*/false);
}

// Equal and of the same types throughout: 1, 1u and 1.0 compare equal as values, but readers ask
// for a count or a text and must get the same answer from both parsers.
::testing::AssertionResult same_value(const json& a, const json& b, const std::string& path = "$") {
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << path << ": " << a.type_name() << " against " << b.type_name();
  if (a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << path << ": " << a.size() << " members against " << b.size();
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) return ::testing::AssertionFailure() << path << ": key " << ia.key() << " against " << ib.key();
      if (auto r = same_value(*ia, *ib, path + "." + ia.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << path << ": " << a.size() << " items against " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = same_value(a[i], b[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.is_discarded() || a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << a.dump() << " against " << b.dump();
}

::testing::AssertionResult parses_like_reference(const std::string& text) {
  const json ours = parse_network_json(text);
  const json theirs = reference_parse(text);
  if (ours.is_discarded() != theirs.is_discarded())
    return ::testing::AssertionFailure() << "accepted by " << (ours.is_discarded() ? "the reference only" : "ours only");
  return same_value(ours, theirs);
}

TEST(NetworkJson, ParsesLikeTheReferenceParserAndRefusesWhatItRefuses) {
  const char* cases[] = {
      // numbers: exact integers while they fit, unsigned unless negative, doubles otherwise
      "0", "-0", "7", "-7", "1.5", "-0.0", "1e5", "1E+5", "-2.5e-3", "123456789012345678",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e-400", "4.9e-324", "1.7976931348623157e308", "[0.1,0.2,3.141592653589793]",
      "1e400", "-1e400", "01", "1.", ".5", "+1", "-", "2.5e", "1e+", "123abc", "0x10", "[1 2]",
      // strings: escapes, surrogate pairs, raw UTF-8 checked as the reference does
      R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20AC\ud83d\ude00")", R"("\u0000x")",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\x")", R"("\u12")", R"("\u12G4")",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\xE2\x82\"", "\"\x80\"", "\"\xF4\x90\x80\x80\"", "\"tab\there\"", "\"unterminated", "\"",
      // literals and structure
      "true", "false", "null", "tru", "nul", "True", "[true,false,null]", "{}", "[]", " \t\r\n{ } \n",
      R"({"a":1,"b":[1,2,{"c":null}]})", R"({"a":1,})", "[1,]", R"({"a" 1})", R"({"a":1 "b":2})", R"({a:1})",
      R"({"a":1,"a":2})", R"({"z":1,"a":{"a":[],"b":{}}})", "\xEF\xBB\xBF{\"bom\":true}", "\xEF\xBB{}", "",
      "   ", "1 2", "{}}", "[[]", "{\"a\":[}", R"([{"event_id":"$1","content":{"body":"hi"}}])",
  };
  for (const char* text : cases) EXPECT_TRUE(parses_like_reference(text)) << text;

  // Past the depth bound: a repeated key whose later value is left out takes the earlier one
  // along, as the reference does; what is left out is still checked.
  const std::string deep =
      std::string(max_network_json_depth + 2, '[') + std::string(max_network_json_depth + 2, ']');
  const std::string deep_cases[] = {
      R"({"a":1,"a":)" + deep + R"(,"b":2})", "[1," + deep + ",2]", R"({"x":[)" + deep + "]}",
      "[" + deep.substr(0, deep.size() - 1) + "]", R"({"a":)" + deep + ",}",
      "[" + std::string(max_network_json_depth + 2, '[') + R"({"k":tru})" + std::string(max_network_json_depth + 2, ']') + "]",
  };
  for (const std::string& text : deep_cases) EXPECT_TRUE(parses_like_reference(text)) << text.substr(0, 40);
}

// Random documents, printed in a few layouts and then damaged a byte at a time: every text is
// read as the reference reads it, or refused when it refuses it.
TEST(NetworkJson, RandomAndDamagedDocumentsParseLikeTheReference) {
  std::mt19937 rng(20261218);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng()) % n; };
  const std::vector<std::string> words = {"",           "a",          "event_id", "origin_server_ts", "caf\xC3\xA9",
                                          "\xF0\x9F\x98\x80", "quote\"and\\slash", "line\nbreak", "\x01", "m.room.member"};
  std::function<json(int)> make = [&](int depth) -> json {
    switch (pick(depth > 6 ? 6 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng()) - (std::int64_t{1} << 31);
      case 3: return static_cast<std::uint64_t>(rng()) << pick(33);
      case 4: return std::ldexp(static_cast<double>(rng()), static_cast<int>(pick(80)) - 60);
      case 5: return words[pick(words.size())];
      case 6:
      case 7: {
        json o = json::object();
        for (std::size_t i = pick(5); i > 0; --i) o[words[pick(words.size())]] = make(depth + 1);
        return o;
      }
      default: {
        json a = json::array();
        for (std::size_t i = pick(5); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
    }
  };
  const std::string replacements = "{}[]\",:0123456789.eE+-tfnul \\\n\xC3\xA9\x80\xFF";
  for (int doc = 0; doc < 300; ++doc) {
    const json value = make(0);
    const std::string text = value.dump(static_cast<int>(pick(3)) - 1);
    ASSERT_TRUE(parses_like_reference(text)) << text;
    EXPECT_EQ(parse_network_json(text), value) << text;  // as values: a printed 5 reads back unsigned
    for (int damage = 0; damage < 20 && !text.empty(); ++damage) {
      std::string broken = text;
      const std::size_t at = pick(broken.size());
      const char c = replacements[pick(replacements.size())];
      switch (pick(3)) {
        case 0: broken.erase(at, 1); break;
        case 1: broken.insert(at, 1, c); break;
        default: broken[at] = c;
      }
      ASSERT_TRUE(parses_like_reference(broken)) << broken;
    }
  }
}

TEST(JsonDepth, CountsLevelsAndStopsPastTheLimit) {
  EXPECT_EQ(json_depth(json(5), 10), 0u);
  EXPECT_EQ(json_depth(json::object(), 10), 1u);
  EXPECT_EQ(json_depth(json::parse(R"({"a":[{"b":[]}],"c":1})"), 10), 4u);
  EXPECT_EQ(json_depth(json::parse(nested_arrays(50)), 10), 11u);  // "more than 10"
  EXPECT_EQ(json_depth(json::parse(nested_arrays(10)), 10), 10u);  // exactly at the limit
  // The deepest of many members counts, wherever it is.
  json wide = json::object();
  for (int i = 0; i < 200; ++i) wide["k" + std::to_string(i)] = i == 150 ? json::parse(nested_arrays(7)) : json::array();
  EXPECT_EQ(json_depth(wide, 10), 8u);
  EXPECT_EQ(json_depth(wide, 5), 6u);
  // A value far deeper than the limit is measured only down to it (the stack holds the limit, not
  // the value's depth).
  EXPECT_EQ(json_depth(json::parse(nested_arrays(200'000)), 64), 65u);
}

}  // namespace
