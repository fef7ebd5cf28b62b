/*
 * Checks how power levels are worked out from small rooms built in memory, with no server
 * involved. The cases cover a room without a power-levels event, one with mixed numeric and text
 * levels, and creators with unlimited power. Each test builds its room with the same helper, reads
 * it once into a PowerLevels value and asks that value its questions.
 */
#include "matrix/room/power_levels.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

// Builds a room whose create event is sent by "@creator:x". Passing nullopt for levels leaves the
// power-levels event out altogether, which is not the same as passing an empty object.
RoomState room(const std::string& version, json create_extra, std::optional<json> levels) {
  json create = {{"room_version", version}};
  // update overwrites equal keys, so a "room_version" in create_extra would replace the version
  // argument.
  create.update(create_extra);
  std::vector<json> events = {state_event("m.room.create", "", create, "@creator:x")};
  if (levels) events.push_back(state_event("m.room.power_levels", "", *levels));
  return RoomState(events);
}

TEST(PowerLevels, DefaultsWithoutAPowerLevelsEvent) {
  const PowerLevels old_style = power_levels(room("10", {{"creator", "@named:x"}}, std::nullopt));
  EXPECT_EQ(old_style.user_level("@named:x"), PowerLevel(100));
  EXPECT_EQ(old_style.user_level("@creator:x"), PowerLevel(0));  // the content names the creator
  // Only the state default drops to 0 without the event; kick below keeps its 50.
  EXPECT_EQ(old_style.state_level("m.room.name"), 0);
  EXPECT_EQ(old_style.kick, 50);
  EXPECT_TRUE(old_style.can_send_state("@anyone:x", "m.room.topic"));

  // This create content has no "creator", so the lookup falls back to the event's sender.
  const PowerLevels v11 = power_levels(room("11", json::object(), std::nullopt));
  EXPECT_EQ(v11.user_level("@creator:x"), PowerLevel(100));  // the sender is the creator
  EXPECT_TRUE(v11.privileged_creators.empty());
}

TEST(PowerLevels, ReadsTheEventAndItsOldTextForms) {
  const PowerLevels levels = power_levels(room("9", json::object(),
                                               json{{"users", {{"@mod:x", 50}, {"@text:x", "75"}, {"@bad:x", "lots"}}},
                                                    {"users_default", 10},
                                                    {"events", {{"m.room.name", 60}, {"m.room.redaction", "100"}}},
                                                    {"events_default", 5},
                                                    {"state_default", 40},
                                                    {"kick", 30},
                                                    {"ban", 70},
                                                    {"redact", 50},
                                                    {"invite", "+20"},
                                                    {"notifications", {{"room", 80}}}}));
  EXPECT_EQ(levels.user_level("@mod:x"), PowerLevel(50));
  EXPECT_EQ(levels.user_level("@text:x"), PowerLevel(75));
  EXPECT_EQ(levels.user_level("@bad:x"), PowerLevel(10));  // unreadable entry: the default
  EXPECT_EQ(levels.user_level("@nobody:x"), PowerLevel(10));
  EXPECT_EQ(levels.state_level("m.room.name"), 60);
  // The topic has no entry under "events", so state_default 40 applies, while the name above has
  // its own 60.
  EXPECT_EQ(levels.state_level("m.room.topic"), 40);
  EXPECT_EQ(levels.message_level("m.room.message"), 5);
  EXPECT_EQ(levels.invite, 20);
  EXPECT_EQ(levels.notification_level("room"), 80);
  EXPECT_EQ(levels.notification_level("other"), std::nullopt);

  struct Case {
    const char* user;
    // Here edit means sending "m.room.name", which needs 60 in this room.
    bool invite, edit, kick, ban, redact_others;
  };
  // The levels are 10, 50 and 75. At 10 even the invite level of 20 is out of reach. At 75 the
  // user passes invite 20, name 60, kick 30 and ban 70, but not the 100 for redaction events.
  const Case cases[] = {
      {"@nobody:x", false, false, false, false, false},
      {"@mod:x", true, false, true, false, false},  // redact 50 but the redaction event needs 100
      {"@text:x", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    // Adds the user to any failure message, since the expectations are the same lines on each
    // pass.
    SCOPED_TRACE(c.user);
    EXPECT_EQ(levels.can_invite(c.user), c.invite);
    EXPECT_EQ(levels.can_send_state(c.user, "m.room.name"), c.edit);
    EXPECT_EQ(levels.can_kick(c.user), c.kick);
    EXPECT_EQ(levels.can_ban(c.user), c.ban);
    EXPECT_EQ(levels.can_redact_others(c.user), c.redact_others);
  }
}

TEST(PowerLevels, PrivilegedCreatorsOfNewerRoomVersions) {
  // The required levels lie above 1000 on purpose: a creator treated as the shown number 1000
  // would fail them. The low entries under "users" must not pull the creators down either.
  const json high = {{"users", {{"@creator:x", 10}, {"@extra:x", 0}}},
                     {"kick", 5000},
                     {"ban", 5000},
                     {"events", {{"m.room.name", 9000}}}};
  const PowerLevels v12 = power_levels(room("12", {{"additional_creators", {"@extra:x", 7}}}, high));
  for (const char* creator : {"@creator:x", "@extra:x"}) {
    SCOPED_TRACE(creator);
    const PowerLevel level = v12.user_level(creator);
    EXPECT_TRUE(level.is_unlimited());
    EXPECT_EQ(level.shown(), 1000);
    EXPECT_TRUE(v12.can_kick(creator));
    EXPECT_TRUE(v12.can_ban(creator));
    EXPECT_TRUE(v12.can_send_state(creator, "m.room.name"));
  }
  EXPECT_EQ(v12.privileged_creators.size(), 2u);  // the number 7 is no user

  // The same content in an older version gives the creator only their number.
  const PowerLevels v11 = power_levels(room("11", {{"additional_creators", {"@extra:x"}}}, high));
  // In version 11 the creator's entry of 10 counts, and it falls short of the kick level 5000.
  EXPECT_EQ(v11.user_level("@creator:x"), PowerLevel(10));
  EXPECT_FALSE(v11.can_kick("@creator:x"));

  EXPECT_TRUE(has_privileged_creators("12"));
  EXPECT_TRUE(has_privileged_creators("13"));
  EXPECT_TRUE(has_privileged_creators("org.matrix.hydra.11"));
  // "1" and "11" are below 12, "" and "org.example.12" do not start with a number, and "12a" has
  // text left after it.
  for (const char* v : {"1", "11", "", "12a", "org.example.12"}) EXPECT_FALSE(has_privileged_creators(v)) << v;

  EXPECT_TRUE(PowerLevel(50) < PowerLevel::unlimited());
  // Unlimited is compared as such and not by its shown value 1000, which would be below this
  // million.
  EXPECT_FALSE(PowerLevel::unlimited() < PowerLevel(1'000'000));
}

}  // namespace
}  // namespace matrix::room
