/*
 * Checks how beacon events feed the live location shown for the beacon_info event they refer to.
 * Each case takes a fresh harness, sends the beacon_info first and then its beacons in one call,
 * and compares the resulting latest location with the expected one. The start event has to be
 * called $info, because the beacon helper points at that fixed id.
 */
#include "matrix/timeline/reducer_test_support.hpp"

namespace matrix::timeline::testing {
namespace {

json beacon_info(std::string id, std::string owner) {
  return state(std::move(id), "org.matrix.msc3672.beacon_info", owner, owner,
               {{"description", "walk"}, {"live", true}, {"timeout", 600000}, {"org.matrix.msc3488.ts", kT0}});
}
json beacon(std::string id, std::string sender, std::string uri, Timestamp ts) {
  return event(std::move(id), "org.matrix.msc3672.beacon", std::move(sender),
               {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$info"}}},
                {"org.matrix.msc3488.location", {{"uri", uri}}},
                {"org.matrix.msc3488.ts", ts}},
               ts);
}

TEST(ReducerBeacons, LatestLocationFromTheOwnerOnly) {
  struct Case {
    const char* name;
    std::vector<json> beacons;
    std::optional<std::string> latest;
  };
  // The third case delivers $b2 (kT0 + 2) before $b1 (kT0 + 1), so taking the last arrival would
  // wrongly give geo:1,1. In the fourth, Bob's beacon at kT0 + 5 is the newest, so comparing times
  // without the sender would give geo:9,9.
  const std::vector<Case> cases = {
      {"none yet", {}, std::nullopt},
      {"the owner's latest", {beacon("$b1", kAlice, "geo:1,1", kT0 + 1), beacon("$b2", kAlice, "geo:2,2", kT0 + 2)},
       "geo:2,2"},
      {"latest by time, not arrival", {beacon("$b2", kAlice, "geo:2,2", kT0 + 2), beacon("$b1", kAlice, "geo:1,1", kT0 + 1)},
       "geo:2,2"},
      {"a non-owner's beacon is ignored", {beacon("$b1", kAlice, "geo:1,1", kT0 + 1), beacon("$b2", kBob, "geo:9,9", kT0 + 5)},
       "geo:1,1"},
      {"only a non-owner's beacon", {beacon("$b1", kMod, "geo:9,9", kT0 + 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.live({beacon_info("$info", kAlice)});
    h.live(c.beacons);
    const auto& live = std::get<LiveLocation>(h.msg("$info").kind);
    EXPECT_TRUE(live.beacon.live);
    EXPECT_EQ(live.beacon.start, kT0);
    // This has to be an ASSERT: going on with an empty latest would dereference it below.
    ASSERT_EQ(live.latest.has_value(), c.latest.has_value());
    if (c.latest) {
      EXPECT_EQ(live.latest->geo_uri, *c.latest);
    }
    // Beacons change the $info item and get no rows of their own.
    EXPECT_EQ(h.shape(), (std::vector<std::string>{"day", "$info"}));
  }
}

}  // namespace
}  // namespace matrix::timeline::testing
