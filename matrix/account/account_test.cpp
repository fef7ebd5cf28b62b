/*
 * Checks the pure JSON helpers behind direct chats and ignored users on small literals, without a
 * client, including malformed content.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/account/direct_chats.hpp"
#include "matrix/account/ignored_users.hpp"

namespace matrix::account {
namespace {

using nlohmann::json;

TEST(DirectChats, RecordingAndRemovingARoomKeepsTheRest) {
  json content = json::parse(R"({"@a:x":["!1:x"],"@b:x":["!2:x","!1:x"],"@c:x":"garbage"})");
  auto added = with_direct_room(content, "@a:x", "!3:x");
  EXPECT_EQ(added["@a:x"], json::parse(R"(["!1:x","!3:x"])"));
  EXPECT_EQ(with_direct_room(added, "@a:x", "!3:x"), added);  // once
  // Null content counts as an empty map.
  EXPECT_EQ(with_direct_room(json(), "@d:x", "!4:x"), json::parse(R"({"@d:x":["!4:x"]})"));

  auto removed = without_direct_room(content, "!1:x");
  ASSERT_TRUE(removed);
  // A user whose last room goes keeps an empty list, and the non-array entry passes through
  // untouched.
  EXPECT_EQ(*removed, json::parse(R"({"@a:x":[],"@b:x":["!2:x"],"@c:x":"garbage"})"));
  EXPECT_FALSE(without_direct_room(content, "!9:x"));
}

TEST(IgnoredUsers, IdsOfTheStoredList) {
  EXPECT_EQ(ignored_user_ids(json::parse(R"({"ignored_users":{"@a:x":{},"@b:x":{}}})")),
            (std::vector<std::string>{"@a:x", "@b:x"}));
  // An array where an object belongs yields no ids instead of throwing.
  EXPECT_TRUE(ignored_user_ids(json::parse(R"({"ignored_users":[]})")).empty());
  EXPECT_TRUE(ignored_user_ids(json::object()).empty());
}

}  // namespace
}  // namespace matrix::account
