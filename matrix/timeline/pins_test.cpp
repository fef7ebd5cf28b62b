/*
 * Table-driven checks of the pinned list's two pure functions, with no client and no request. A
 * mismatch is reported under its row's name and the loop goes on to the next row. In both tests
 * none and an empty list are different results: unpinning the last event is a change, pinning a
 * pinned one is not.
 */
#include "matrix/timeline/pins.hpp"

#include <gtest/gtest.h>

namespace matrix::timeline {
namespace {

using List = std::vector<std::string>;

TEST(Pins, Updates) {
  struct Case {
    const char* name;
    List list;
    std::string id;
    bool pinned;
    std::optional<List> result;
  };
  const std::vector<Case> cases = {
      {"pin appends", {"$a"}, "$b", true, List{"$a", "$b"}},
      {"pin of a pinned event changes nothing", {"$a", "$b"}, "$a", true, std::nullopt},
      {"unpin removes", {"$a", "$b", "$c"}, "$b", false, List{"$a", "$c"}},
      {"unpin of the only one leaves an empty list", {"$a"}, "$a", false, List{}},
      {"unpin of an unpinned event changes nothing", {"$a"}, "$b", false, std::nullopt},
      {"unpin removes the first of twins only", {"$a", "$b", "$a"}, "$a", false, List{"$b", "$a"}},
      {"case matters", {"$Abc"}, "$abc", true, List{"$Abc", "$abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(updated_pins(c.list, c.id, c.pinned), c.result) << c.name;
}

TEST(Pins, ListOfTheState) {
  using nlohmann::json;
  EXPECT_EQ(pinned_list(std::nullopt), std::nullopt);
  // A content without a pinned key gives none, unlike the empty array below.
  EXPECT_EQ(pinned_list(json{{"content", json::object()}}), std::nullopt);
  EXPECT_EQ(pinned_list(json{{"content", {{"pinned", json::array()}}}}), List{});
  // The 5 is skipped, and the strings keep their order.
  EXPECT_EQ(pinned_list(json{{"content", {{"pinned", {"$a", 5, "$b"}}}}}), (List{"$a", "$b"}));
}

}  // namespace
}  // namespace matrix::timeline
