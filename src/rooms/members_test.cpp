/*
 * Checks the parts of the member list that need no client or room: the role limits, the sort order
 * and the exact JSON text.
 */
#include "src/rooms/members.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

// Passes false for unlimited, so a power of 1000 made here is an ordinary number.
MemberEntry entry(std::string user, std::string name, std::int64_t power) {
  MemberEntry e;
  e.user_id = std::move(user);
  e.name = std::move(name);
  e.power = power;
  e.role = member_role(power, false);
  e.membership = "join";
  return e;
}

TEST(Members, RoleByPower) {
  EXPECT_STREQ(member_role(100, false), "admin");
  EXPECT_STREQ(member_role(1000, true), "admin");
  EXPECT_STREQ(member_role(99, false), "moderator");
  EXPECT_STREQ(member_role(50, false), "moderator");
  EXPECT_STREQ(member_role(49, false), "member");
  EXPECT_STREQ(member_role(-5, false), "member");
}

TEST(Members, SortedByPowerThenLowerCasedNameKeepingTies) {
  // Reads the ids back out of the JSON, so the sort is tested through members_json.
  auto order = [](std::vector<MemberEntry> entries) {
    std::vector<std::string> ids;
    for (const auto& e : nlohmann::json::parse(members_json(std::move(entries)))) ids.push_back(e["userId"]);
    return ids;
  };
  // 1001 precedes 1000, Alice precedes bob at equal power, and zed precedes Éva because a
  // lower-cased É starts with a byte above the ASCII letters.
  EXPECT_EQ(order({entry("@b:x", "bob", 100), entry("@a:x", "Alice", 100), entry("@c:x", "carol", 1000),
                   entry("@d:x", "dave", 1001), entry("@e:x", "Éva", 0), entry("@f:x", "zed", 0)}),
            (std::vector<std::string>{"@d:x", "@c:x", "@a:x", "@b:x", "@f:x", "@e:x"}));
  // Ann and ann compare equal and keep the given order.
  EXPECT_EQ(order({entry("@2:x", "ann", 0), entry("@1:x", "Ann", 0)}), (std::vector<std::string>{"@2:x", "@1:x"}));
}

TEST(Members, KeysInTheirFixedOrder) {
  auto e = entry("@a:x", "", 50);
  e.ignored = true;
  e.membership = "invite";
  // Compares raw text, since parsing into nlohmann::json would lose the key order.
  EXPECT_EQ(members_json({e}),
            R"([{"userId":"@a:x","name":"","avatar":null,"power":50,"role":"moderator","membership":"invite","ignored":true}])");
  EXPECT_EQ(members_json({}), "[]");
}

}  // namespace
}  // namespace velto
