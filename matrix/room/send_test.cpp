/*
 * Tests the two functions of send.hpp that work on JSON alone, key_recipients and
 * encryption_settings, without a client, a store or a network.
 */
#include "matrix/room/send.hpp"

#include <gtest/gtest.h>

namespace matrix::room {
namespace {

using nlohmann::json;

// Carries the fields key_recipients reads, `state_key` and `membership`; it does not look at the
// type.
json member(const std::string& user, const std::string& membership) {
  return {{"type", "m.room.member"}, {"state_key", user}, {"content", {{"membership", membership}}}};
}

TEST(RoomSend, KeyRecipientsFollowMembershipAndHistoryVisibility) {
  // The last entry has neither a state key nor content and must be skipped without an exception.
  const std::vector<json> members = {member("@joined:x", "join"), member("@invited:x", "invite"),
                                     member("@left:x", "leave"),   member("@banned:x", "ban"),
                                     member("@knock:x", "knock"),  json{{"type", "m.room.member"}}};
  struct Case {
    std::optional<std::string> visibility;
    std::vector<std::string> expected;
  };
  // The expected users are in sorted order, not in that of `members`, because key_recipients
  // returns the contents of a set.
  const std::vector<Case> cases = {
      {std::nullopt, {"@invited:x", "@joined:x"}},
      {"shared", {"@invited:x", "@joined:x"}},
      {"invited", {"@invited:x", "@joined:x"}},
      {"joined", {"@joined:x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visibility.value_or("(none)"));
    EXPECT_EQ(key_recipients(members, c.visibility), c.expected);
  }
}

TEST(RoomSend, RotationSettingsFromTheEncryptionEvent) {
  // Bad input is compared with a default-constructed value, so the test does not depend on what
  // the defaults are.
  const crypto::EncryptionSettings defaults;
  auto s = encryption_settings({{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 3600000}, {"rotation_period_msgs", 10}});
  EXPECT_EQ(s.rotation_period_ms, 3600000);
  EXPECT_EQ(s.rotation_period_messages, 10u);
  // Missing, negative, zero or mistyped values keep the defaults.
  for (const json& bad : {json{{"algorithm", "m.megolm.v1.aes-sha2"}},
                          json{{"rotation_period_ms", -5}, {"rotation_period_msgs", 0}},
                          json{{"rotation_period_ms", "1000"}, {"rotation_period_msgs", 1.5}}}) {
    SCOPED_TRACE(bad.dump());
    s = encryption_settings(bad);
    EXPECT_EQ(s.rotation_period_ms, defaults.rotation_period_ms);
    EXPECT_EQ(s.rotation_period_messages, defaults.rotation_period_messages);
  }
}

}  // namespace
}  // namespace matrix::room
