/*
 * Covers the text handling that comes before a join: decoding a link part, finding the target and
 * filtering the servers. No join is made.
 */
#include "src/rooms/join.hpp"

#include <gtest/gtest.h>

#include "src/rooms/identifiers.hpp"

namespace velto {
namespace {

// In "a+b%2Bc%20d" the bare and the escaped plus both end as "+", and only %20 gives a space.
// Broken escapes such as "%zz%4" stay as typed.
TEST(JoinRoom, DecodeLinkComponentKeepsPlusAndStopsAtAmpersand) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%23room%3Aexample.org", "#room:example.org"},
      {"#room:example.org", "#room:example.org"},
      {"a+b%2Bc%20d", "a+b+c d"},
      {"!room:x&via=y", "!room:x"},
      {"a=b", "a=b"},
      {"%zz%4", "%zz%4"},
      {"%FF", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_link_component(c.in), c.out) << c.in;
}

TEST(JoinRoom, TargetIsTrimmedAndPermalinksReducedToTheirRoomPart) {
  struct Case {
    std::string in, out;  // out: the target, or the error text
  } cases[] = {
      {"  !room:example.org \n", "!room:example.org"},
      {"#room:example.org", "#room:example.org"},
      {"https://matrix.to/#/%23room%3Aexample.org?via=other.org", "#room:example.org"},
      {"https://matrix.to/#/!room:example.org/$event?via=x", "!room:example.org/$event"},
      {"https://matrix.to/#/!a b", "!a b"},
      {"!lettersonly", "!lettersonly"},
      {"https://matrix.to/#/", rooms::bad_sigil_text},
      {"https://matrix.to/#/?via=x", rooms::bad_sigil_text},
      {"http://matrix.to/#/!room:example.org", rooms::bad_sigil_text},
      {"matrix:r/room:example.org", rooms::bad_sigil_text},
      {"HTTPS://matrix.to/#/!room:example.org", rooms::bad_sigil_text},
      {"https://matrix.to/#/#room:example.org/$event", rooms::bad_server_text},
      {"#room", rooms::missing_colon_text},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = join_target(c.in);
    } catch (const rooms::IdentifierError& e) {
      got = e.what();
    }
    // One column serves both outcomes, since no error text could also be a valid target.
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// Entries are not trimmed, so " example.org" goes; "bad_host" fails on its underscore and
// "host:99999" on its port. The rest keep their order.
TEST(JoinRoom, InvalidViaEntriesAreDroppedSilently) {
  EXPECT_EQ(join_servers({"example.org", "", " example.org", "bad_host", "[::1]:8448", "host:99999", "a.b:80"}),
            (std::vector<std::string>{"example.org", "[::1]:8448", "a.b:80"}));
  EXPECT_TRUE(join_servers({}).empty());
}

}  // namespace
}  // namespace velto
