/*
 * Checks how notification settings are stored from a payload and which program argument is taken
 * as a Matrix link. The settings cases work on local flags objects, so the process-wide ones stay
 * untouched and no case affects the next. The link cases come partly from a table here and partly
 * from a JSON file under testdata, which must be in the source tree at run time.
 */
#include "src/lib/flags.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/lib/links.hpp"

using nlohmann::json;

TEST(SetNotificationsEnabled, StoresFlagsOnlyWhenBothArgumentsRead) {
  struct Case {
    velto::Payload payload;
    // Both flags start true, so true can mean stored or untouched. The telling case is enabled =
    // false with sound = "yes": enabled stays true, because the bad sound is found before anything
    // is stored.
    bool enabled_after, sound_after;
    std::string error;  // empty: succeeds
  } cases[] = {
      {json{{"enabled", false}}, false, true, ""},
      {json{{"enabled", true}, {"sound", nullptr}}, true, true, ""},
      {json{{"enabled", true}, {"sound", false}}, true, false, ""},
      {json{{"sound", true}}, true, true,
       "invalid args `enabled` for command `set_notifications_enabled`: command set_notifications_enabled missing "
       "required key enabled"},
      {json{{"enabled", false}, {"sound", "yes"}}, true, true,
       "invalid args `sound` for command `set_notifications_enabled`: invalid type: string \"yes\", expected a "
       "boolean"},
      {std::vector<std::uint8_t>{}, true, true,
       "invalid args `enabled` for command `set_notifications_enabled`: command set_notifications_enabled expected a "
       "value for key enabled but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    velto::NotificationFlags flags;  // both start true
    // Stays empty when nothing is thrown, which is what the succeeding cases expect.
    std::string error;
    try {
      velto::set_notifications_enabled(c.payload, flags);
    } catch (const velto::ArgError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(flags.enabled.load(), c.enabled_after) << c.error;
    EXPECT_EQ(flags.sound.load(), c.sound_after) << c.error;
  }
  // A sound value given once stays while later calls leave it out.
  velto::NotificationFlags flags;
  velto::set_notifications_enabled(json{{"enabled", true}, {"sound", false}}, flags);
  // After the first call enabled is true and sound false; this one changes enabled alone, so both
  // end up false.
  velto::set_notifications_enabled(json{{"enabled", false}}, flags);
  EXPECT_FALSE(flags.sound.load());
  EXPECT_FALSE(flags.enabled.load());
}

TEST(SecondInstance, LinkChoice) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> link;
  } cases[] = {
      {{"/usr/bin/velto", "--flag", "matrix:r/room:example.org", "https://matrix.to/#/#a:b"}, "matrix:r/room:example.org"},
      {{"/usr/bin/velto", "https://matrix.to/#/!room:example.org/$ev"}, "https://matrix.to/#/!room:example.org/$ev"},
      {{"/usr/bin/velto", "see matrix.to/#/@u:x", "https://matrix.to/#/@u:x"}, "https://matrix.to/#/@u:x"},
      {{"/usr/bin/velto", "MATRIX:r/room:x"}, std::nullopt},
      {{"/usr/bin/velto", "https://matrix.to/#"}, std::nullopt},
      {{"/usr/bin/velto", "https://MATRIX.TO/#/x"}, std::nullopt},
      {{"/usr/bin/velto", "matrix:"}, "matrix:"},
      {{"/usr/bin/velto", "matrix"}, std::nullopt},
      {{"/usr/bin/velto"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The label needs the size check because the last two cases have no argument at index 1.
  for (const auto& c : cases) EXPECT_EQ(velto::choose_link(c.args), c.link) << (c.args.size() > 1 ? c.args[1] : "");
}

// The table the page's link test reads too: both sides count the same texts as Matrix links.
TEST(SecondInstance, MatrixLinksFollowTheSharedTable) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "testdata" / "matrix_links.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const auto table = json::parse(in);
  // Guards against a file cut down to few or no cases, with which the loop would pass while
  // checking next to nothing.
  ASSERT_GT(table.at("cases").size(), 10u);
  for (const auto& c : table.at("cases")) {
    const auto text = c.at("text").get<std::string>();
    EXPECT_EQ(velto::is_matrix_link(text), c.at("link").get<bool>()) << text;
    // The same text must also be picked when it arrives as a program argument, so the two
    // functions cannot drift apart.
    EXPECT_EQ(velto::choose_link({"/usr/bin/velto", text}).has_value(), c.at("link").get<bool>()) << text;
  }
}

