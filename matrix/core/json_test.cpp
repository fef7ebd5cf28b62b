#include "matrix/core/json.hpp"

#include <gtest/gtest.h>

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

TEST(JsonDepth, CountsLevelsAndStopsPastTheLimit) {
  EXPECT_EQ(json_depth(json(5), 10), 0u);
  EXPECT_EQ(json_depth(json::object(), 10), 1u);
  EXPECT_EQ(json_depth(json::parse(R"({"a":[{"b":[]}],"c":1})"), 10), 4u);
  EXPECT_EQ(json_depth(json::parse(nested_arrays(50)), 10), 11u);  // "more than 10"
}

}  // namespace
