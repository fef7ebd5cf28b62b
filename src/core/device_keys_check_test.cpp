/*
 * Checks the two pure helpers of the device key check without a client or a network. answer_with
 * wraps a set of keys in an otherwise complete /keys/query answer, and a table runs its answers
 * through published_identity_key, then compares the key found with kLocal. The closing checks call
 * identity_keys_match directly.
 */
#include "src/core/device_keys_check.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using nlohmann::json;

const std::string kUser = "@me:example.org";
const std::string kDevice = "DEVICE";
const std::string kLocal = "Y2xpZW50LWVkMjU1MTkta2V5LW9mLTMyLWJ5dGVzLWxvbmc";  // 43 characters

json answer_with(json keys) {
  json device = {{"user_id", kUser},
                 {"device_id", kDevice},
                 {"algorithms", json::array({"m.olm.v1.curve25519-aes-sha2"})},
                 {"keys", std::move(keys)},
                 {"signatures", json::object()}};
  return {{"device_keys", {{kUser, {{kDevice, device}}}}}};
}

TEST(DeviceKeysCheck, PublishedKeyAndComparison) {
  struct Case {
    const char* name;
    json answer;
    std::optional<std::string> published;
    bool matches;
  };
  // Json objects here sort their keys, so ed25519:AAA comes before ed25519:ZZZ although it is
  // written second. In the padded case the expected key keeps its "=", since only the comparison
  // strips it.
  const std::vector<Case> cases = {
      {"same key", answer_with({{"ed25519:" + kDevice, kLocal}}), kLocal, true},
      {"server pads with =", answer_with({{"ed25519:" + kDevice, kLocal + "="}}), kLocal + "=", true},
      {"other key", answer_with({{"ed25519:" + kDevice, "A" + kLocal.substr(1)}}), "A" + kLocal.substr(1), false},
      {"curve25519 is passed over", answer_with({{"curve25519:" + kDevice, kLocal}, {"ed25519:" + kDevice, "x"}}), "x",
       false},
      {"first ed25519 by key id, name not compared",
       answer_with({{"ed25519:ZZZ", "second"}, {"ed25519:AAA", kLocal}}), kLocal, true},
      {"only curve25519", answer_with({{"curve25519:" + kDevice, kLocal}}), std::nullopt, false},
      {"user missing", json{{"device_keys", json::object()}}, std::nullopt, false},
      {"device missing", json{{"device_keys", {{kUser, json::object()}}}}, std::nullopt, false},
      {"device object does not parse", json{{"device_keys", {{kUser, {{kDevice, {{"keys", 5}}}}}}}}, std::nullopt,
       false},
      {"no device_keys at all", json::object(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto published = published_identity_key(c.answer, kUser, kDevice);
    EXPECT_EQ(published, c.published);
    // Where no key is found there is nothing to compare, and the row's matches value goes unused.
    if (published) {
      EXPECT_EQ(identity_keys_match(*published, kLocal), c.matches);
    }
  }
  // Padding on either side, or both, is ignored; anything else is not.
  EXPECT_TRUE(identity_keys_match(kLocal, kLocal + "=="));
  EXPECT_TRUE(identity_keys_match(kLocal + "=", kLocal + "=="));
  EXPECT_FALSE(identity_keys_match(kLocal, kLocal + "A"));
  // Only trailing "=" is stripped, so a leading one makes the keys differ.
  EXPECT_FALSE(identity_keys_match(kLocal, "=" + kLocal));
}

}  // namespace
}  // namespace velto
