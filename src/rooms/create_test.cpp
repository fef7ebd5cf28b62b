#include "src/rooms/create.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto {
namespace {

using nlohmann::json;

TEST(CreateRoom, AliasLocalpartDropsLeadingHashesAndTheServer) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"##word:example.org", "word"}, {"word", "word"}, {"#", ""}, {"#:server", ""}, {"a#b:c:d", "a#b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_localpart(c.in), c.out) << c.in;
}

TEST(CreateRoom, RequestFollowsTheDialogsChoices) {
  CreateRoomArgs priv{"Team", "", false, std::nullopt, true, std::nullopt};
  auto body = matrix::room::to_json(creation_request(priv));
  EXPECT_EQ(body, json::parse(R"({"name":"Team","visibility":"private","preset":"private_chat",
    "initial_state":[{"type":"m.room.encryption","state_key":"",
      "content":{"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":604800000,"rotation_period_msgs":100}}]})"));

  // Public: never encrypted, whatever `encrypted` says; a topic of blanks goes as it is.
  CreateRoomArgs pub{"", "  ", true, "##pub:example.org", true, std::nullopt};
  body = matrix::room::to_json(creation_request(pub));
  EXPECT_EQ(body, json::parse(R"({"name":"","topic":"  ","visibility":"public","preset":"public_chat",
    "room_alias_name":"pub"})"));

  // An alias is sent for a private room too; an empty one is not sent.
  CreateRoomArgs alias_private{"x", std::nullopt, false, "#", false, std::nullopt};
  EXPECT_EQ(matrix::room::to_json(creation_request(alias_private)).at("room_alias_name"), "");
  CreateRoomArgs empty_alias{"x", std::nullopt, false, "", false, std::nullopt};
  EXPECT_FALSE(matrix::room::to_json(creation_request(empty_alias)).contains("room_alias_name"));
}

}  // namespace
}  // namespace velto
