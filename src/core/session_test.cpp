#include "src/core/session.hpp"

#include <gtest/gtest.h>

#include "matrix/client.hpp"
#include "runtime/executor.hpp"
#include "src/media/media_key.hpp"

namespace velto {
namespace {

using nlohmann::json;

TEST(OwnProfile, ReadsOnlyStringFieldsAndKeepsTheIdsFromTheClient) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  client->restore_session({matrix::UserId::parse("@alice:localhost"), matrix::DeviceId::parse("DEV"), "t", {}});
  const std::string mxc = "mxc://localhost/avatar";
  struct Case {
    json fields;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar;
  } cases[] = {
      {{{"displayname", "Alice"}, {"avatar_url", mxc}}, "Alice", media_key_for_text(mxc)},
      {json::object(), std::nullopt, std::nullopt},
      {{{"displayname", nullptr}, {"avatar_url", 5}}, std::nullopt, std::nullopt},
      {{{"displayname", 7}, {"avatar_url", "https://example.org/a.png"}}, std::nullopt, std::nullopt},
      {{{"displayname", ""}}, "", std::nullopt},  // an empty name stays a name
      {json(), std::nullopt, std::nullopt},       // the request failed: no fields at all
  };
  for (const auto& c : cases) {
    auto profile = own_profile_from(*client, c.fields);
    EXPECT_EQ(profile.user_id, "@alice:localhost") << c.fields;
    EXPECT_EQ(profile.device_id, "DEV");
    EXPECT_EQ(profile.display_name, c.display_name) << c.fields;
    EXPECT_EQ(profile.avatar, c.avatar) << c.fields;
  }
}

TEST(OwnProfile, ClientWithoutSessionGivesEmptyIdsAndNullsInFieldOrder) {
  auto client = matrix::Client::create(runtime::worker(), matrix::core::Url::parse("http://127.0.0.1:9"));
  auto profile = own_profile_from(*client, json::object());
  EXPECT_EQ(account_profile_json(profile).dump(),
            R"({"userId":"","deviceId":"","displayName":null,"avatar":null})");
}

}  // namespace
}  // namespace velto
