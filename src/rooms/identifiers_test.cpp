/*
 * Runs each identifier check over a table of inputs and compares the error text, where an empty
 * expectation means the input passes. The tables fix both which inputs are refused and which rule
 * is reported first.
 */
#include "src/rooms/identifiers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velto::rooms {
namespace {

using namespace std::string_literals;

// The text a check fails with, or "" when it passes.
std::string failure(const std::function<std::string(std::string_view)>& check, std::string_view text) {
  // Only IdentifierError is turned into text; another exception would escape and fail the test.
  try {
    check(text);
    return "";
  } catch (const IdentifierError& e) {
    return e.what();
  }
}

// The s suffix keeps the NUL inside the string. Without it "!\0x" would shrink to "!", which is a
// valid room id here, and the case would test nothing.
TEST(RoomIdentifiers, RoomIdNeedsOnlyItsSigilAndNoNul) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", bad_sigil_text},
      {"#alias:example.org", bad_sigil_text},
      {" !room:example.org", bad_sigil_text},
      {"!\0x"s, bad_characters_text},
      {"!lettersonly", ""},
      {"!", ""},
      {"!room:example.org trailing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(check_room_id, c.text), c.expected) << c.text;
}

// Each case gets past the rules before the one it names: "@bob" has its sigil but no colon, and
// the NUL case has a valid server, so it reaches the last rule. An empty local part and one with a
// blank both pass.
TEST(RoomIdentifiers, UserIdRulesApplyInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", bad_sigil_text},
      {"bob:example.org", bad_sigil_text},
      {"@bob", missing_colon_text},
      {"@bob:", bad_server_text},
      {"@bob:exa mple.org", bad_server_text},
      {"@bob:example.org:", bad_server_text},
      {"@bob:example.org:65536", bad_server_text},
      {"@bob:" + std::string(262, 'a'), bad_server_text},
      {"@b\0b:example.org"s, bad_characters_text},
      {"@:example.org", ""},
      {"@Bob Smith:example.org:8448", ""},
      {"@bob:[::1]:8008", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(check_user_id, c.text), c.expected) << c.text;
}

// "!abc/$event" passes because a room id is not split at all, while in "#room:example.org/$event"
// everything after the colon must be a server name and the slash breaks it.
TEST(RoomIdentifiers, RoomIdOrAliasFollowsTheSigil) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", bad_sigil_text},
      {"@bob:example.org", bad_sigil_text},
      {"!abc/$event", ""},
      {"#room", missing_colon_text},
      {"#room:example.org/$event", bad_server_text},
      {"#r\0m:example.org"s, bad_characters_text},
      {"#:example.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(check_room_id_or_alias, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velto::rooms
