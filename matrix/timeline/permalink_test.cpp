#include "matrix/timeline/permalink.hpp"

#include <gtest/gtest.h>

namespace matrix::timeline {
namespace {

using nlohmann::json;

TEST(Permalink, EncodesOnlyWhatALinkCannotCarry) {
  EXPECT_EQ(permalink_encode("!abc:example.org"), "!abc:example.org");
  EXPECT_EQ(permalink_encode("$a/b?c#d e"), "$a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(permalink_encode("\"<>\\`{}\x7f\x01"), "%22%3C%3E%5C%60%7B%7D%7F%01");
  EXPECT_EQ(permalink_encode("é"), "%C3%A9");
  EXPECT_EQ(event_permalink("!r:x.org", "$e", {}), "https://matrix.to/#/!r:x.org/$e");
  EXPECT_EQ(event_permalink("!r:x.org", "$e", {"a.org", "b.org"}), "https://matrix.to/#/!r:x.org/$e?via=a.org&via=b.org");
}

json member(std::string user) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"content", {{"membership", "join"}}}};
}
json power(json users) { return {{"type", "m.room.power_levels"}, {"state_key", ""}, {"content", {{"users", users}}}}; }

TEST(Permalink, ViaServers) {
  struct Case {
    const char* name;
    std::vector<json> state;
    std::vector<std::string> vias;
  };
  const std::vector<Case> cases = {
      {"no members", {}, {}},
      {"the most populous servers, at most three",
       {member("@a:one.org"), member("@b:two.org"), member("@c:two.org"), member("@d:three.org"), member("@e:three.org"),
        member("@f:three.org"), member("@g:four.org"), power({{"@x:y.org", 100}})},
       {"three.org", "two.org", "four.org"}},
      {"the highest power level first when it is 50 or more",
       {member("@a:one.org"), member("@b:two.org"), member("@c:two.org"), power({{"@a:one.org", 50}})},
       {"one.org", "two.org"}},
      {"a level below 50 gives no precedence",
       {member("@a:one.org"), member("@b:two.org"), member("@c:two.org"), power({{"@a:one.org", 49}})},
       {"two.org", "one.org"}},
      {"IP literals are left out", {member("@a:1.2.3.4"), member("@b:[::1]"), member("@c:ok.org")}, {"ok.org"}},
  };
  for (const auto& c : cases) EXPECT_EQ(via_servers(c.state), c.vias) << c.name;
}

}  // namespace
}  // namespace matrix::timeline
