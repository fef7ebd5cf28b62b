/*
 * Pins the pure half of live location sharing: the cap on a share's minutes, the liveness test,
 * and the exact JSON of both content builders. The liveness rows mostly feed beacon_info_content's
 * output to beacon_info_is_live, so the two must agree on field names. Each case passes its own
 * time in milliseconds, so no clock or client is involved.
 */
#include "matrix/room/live_location.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "matrix/core/error.hpp"

namespace matrix::room {
namespace {

using nlohmann::json;

TEST(LiveShareDuration, UpToAWeekAndNoMore) {
  EXPECT_EQ(live_share_duration(0), std::chrono::minutes(0));
  EXPECT_EQ(live_share_duration(15), std::chrono::minutes(15));
  EXPECT_EQ(live_share_duration(10080), std::chrono::minutes(10080));
  // One minute over the limit, then a value whose product with 60000 passes 2^64 and wraps to
  // 8384, which a check made after conversion to milliseconds would accept, then the largest
  // input.
  for (std::uint64_t too_long : {std::uint64_t{10081}, std::uint64_t{307445734561826},
                                 std::numeric_limits<std::uint64_t>::max()}) {
    try {
      (void)live_share_duration(too_long);
      ADD_FAILURE() << too_long << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::invalid);
      EXPECT_STREQ(e.what(), "a live location can be shared for at most a week (10080 minutes)");
    }
  }
}

TEST(BeaconInfo, LiveWhileFlaggedAndWithinItsTime) {
  struct Case {
    json content;
    std::uint64_t now;
    bool live;
  } cases[] = {
      {beacon_info_content("Live location", 900000, 1000, true), 1000, true},
      {beacon_info_content("Live location", 900000, 1000, true), 900999, true},
      {beacon_info_content("Live location", 900000, 1000, true), 901000, false},  // time is up
      {beacon_info_content("Live location", 0, 1000, true), 1000, false},         // a 0-minute share
      {beacon_info_content("Live location", 900000, 1000, false), 2000, false},   // stopped
      {beacon_info_content("x", std::numeric_limits<std::uint64_t>::max(), 5, true), 1ull << 62, true},
      {json{{"live", true}, {"timeout", 10}}, 1, false},  // no start time
      {json::array(), 1, false},
  };
  // In the row with the largest timeout, 5 + (2^64 - 1) would wrap to 4 and make the share look
  // ended. The last two rows want false, not an exception, for malformed content.
  for (const auto& c : cases) EXPECT_EQ(beacon_info_is_live(c.content, c.now), c.live) << c.content << " at " << c.now;
}

TEST(BeaconContent, Shapes) {
  EXPECT_EQ(beacon_info_content("Live location", 900000, 1700000000000, true), json::parse(R"({
    "description": "Live location", "live": true, "timeout": 900000,
    "org.matrix.msc3488.ts": 1700000000000, "org.matrix.msc3488.asset": {"type": "m.self"}
  })"));
  EXPECT_EQ(beacon_content(EventId::parse("$info"), "geo:1.000000,2.000000;u=5", 42), json::parse(R"({
    "m.relates_to": {"rel_type": "m.reference", "event_id": "$info"},
    "org.matrix.msc3488.location": {"uri": "geo:1.000000,2.000000;u=5"},
    "org.matrix.msc3488.ts": 42
  })"));
}

}  // namespace
}  // namespace matrix::room
