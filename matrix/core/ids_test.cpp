/*
 * Runs each identifier type over a table of accepted and refused texts, then checks the pieces its
 * accessors cut out of a parsed id. The tables go through check_table, which holds both entry
 * points, parse() and try_parse(), to the same verdict. Later tests pin the wording of one parse
 * error and the use of ids as set keys. The tests share no state, so they can run in any order.
 */
#include "matrix/core/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using namespace matrix::core;

struct Case {
  // Carries its own length, so a row can hold a NUL byte or a text built to an exact size.
  std::string text;
  bool valid;
};

// Id appears in no parameter, so callers must name it, as in check_table<UserId>.
template <typename Id>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Id::try_parse(c.text).has_value(), c.valid);
    if (c.valid) {
      // An accepted text must come back byte for byte. If parse() throws here, the exception
      // leaves the helper and the remaining rows are not run.
      EXPECT_EQ(Id::parse(c.text).str(), c.text);
    } else {
      EXPECT_THROW(Id::parse(c.text), IdError);
    }
  }
}

TEST(ServerName, Grammar) {
  check_table<ServerName>({
      {"example.org", true},
      {"matrix.example.org:8448", true},
      {"1.2.3.4", true},
      {"1.2.3.4:1234", true},
      {"[::1]", true},
      {"[1234:5678::abcd]:5678", true},
      {"localhost", true},
      {"", false},
      {"exa mple.org", false},
      {"example.org:", false},
      {"example.org:123456", false},
      {"example.org:70000", false},
      {"example.org:80a", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"[1.2.3.4]", false},
      {"exa_mple.org", false},
      {"example.org/path", false},
      {".", false},
      {"..", false},
      {"..:8448", false},
      {std::string(256, 'a'), false},
  });
  // The colons inside the brackets belong to the host; only the one after "]" starts the port.
  auto s = ServerName::parse("[::1]:8448");
  EXPECT_EQ(s.host(), "[::1]");
  EXPECT_EQ(s.port(), 8448);
  EXPECT_FALSE(ServerName::parse("example.org").port().has_value());
}

// The length limit covers the whole id: "@" (1) + 249 + ":e.org" (6) is 256 and refused, while 248
// gives 255 and passes.
TEST(UserId, Grammar) {
  check_table<UserId>({
      {"@alice:example.org", true},
      {"@a.b_c=d-e/f+g:example.org:8448", true},
      {"@Alice!~:example.org", true},  // historical localpart
      {"@alice:[::1]:8448", true},
      {"alice:example.org", false},
      {"@alice", false},
      {"@:example.org", false},
      {"@alice:", false},
      {"@ali ce:example.org", false},
      {"@alice:exa mple.org", false},
      {"@al\x01ice:example.org", false},
      {"@" + std::string(249, 'a') + ":e.org", false},  // 256 bytes
      {"@" + std::string(248, 'a') + ":e.org", true},   // 255 bytes
      {"#alice:example.org", false},
  });
  // The localpart ends at the first colon, so the server name keeps its port; a split at the last
  // colon would leave only "8448".
  auto id = UserId::parse("@alice:example.org:8448");
  EXPECT_EQ(id.localpart(), "alice");
  EXPECT_EQ(id.server_name(), "example.org:8448");
  EXPECT_TRUE(id.is_strict());
  EXPECT_FALSE(UserId::parse("@Alice:example.org").is_strict());
}

TEST(UserId, ParseErrorSaysWhatIsWrong) {
  try {
    UserId::parse("alice:example.org");
    // Reached only when parse() did not throw; without it the test would pass silently.
    FAIL();
  } catch (const IdError& e) {
    EXPECT_STREQ(e.what(), "invalid user id: it must start with '@'");
    EXPECT_EQ(e.kind(), matrix::Error::Kind::invalid);
  }
}

TEST(RoomId, Grammar) {
  check_table<RoomId>({
      {"!abc:example.org", true},
      {"!AbC123-_=:example.org:8448", true},
      {"!31hneApxJ_1o-63DmFrpeqnkFfWppnzWso1JvH3ogLM", true},  // id without a server name
      {"!", false},
      {"!:example.org", false},
      {"!abc:", false},
      {"!abc:exa mple", false},
      {"abc:example.org", false},
      {"!a b:example.org", false},
  });
  EXPECT_EQ(RoomId::parse("!abc:example.org").server_name(), "example.org");
  // A missing server name reads as empty text, though "!abc:" with nothing after its colon is
  // refused.
  EXPECT_EQ(RoomId::parse("!abc").server_name(), "");
}

// The NUL row passes its length, 18, because a string built from the bare literal would stop at
// "#ro" and be refused for having no server.
TEST(RoomAliasId, Grammar) {
  check_table<RoomAliasId>({
      {"#room:example.org", true},
      {"#räum mit leer:example.org", true},  // any character but ":" and NUL
      {"#:example.org", false},
      {"#room", false},
      {"room:example.org", false},
      {std::string("#ro\0om:example.org", 18), false},
  });
  auto alias = RoomAliasId::parse("#room:example.org");
  EXPECT_EQ(alias.localpart(), "room");
  EXPECT_EQ(alias.server_name(), "example.org");
}

TEST(EventId, Grammar) {
  check_table<EventId>({
      {"$abc:example.org", true},
      {"$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk", true},
      {"$Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92-kuZq3a5lr5Zg", true},
      {"$", false},
      {"abc", false},
      {"$a b", false},
  });
}

TEST(DeviceId, Grammar) {
  check_table<DeviceId>({
      {"ABCDEFGHIJ", true},
      {"device with spaces", true},
      {"", false},
      {"AB\nCD", false},
      {std::string(256, 'A'), false},
  });
}

TEST(MxcUri, Grammar) {
  check_table<MxcUri>({
      {"mxc://example.org/abcDEF123_-", true},
      {"mxc://127.0.0.1:8448/abc", true},
      {"mxc://[::1]/abc", true},
      {"mxc://example.org/", false},
      {"mxc://example.org", false},
      {"mxc:///abc", false},
      {"mxc://example.org/ab/c", false},
      {"mxc://example.org/ab.c", false},
      {"https://example.org/abc", false},
      {"MXC://example.org/abc", false},
  });
  // The server name runs up to the slash after it, port included.
  auto uri = MxcUri::parse("mxc://example.org:8448/media");
  EXPECT_EQ(uri.server_name(), "example.org:8448");
  EXPECT_EQ(uri.media_id(), "media");
}

TEST(Ids, CompareAndHashAsText) {
  // Equal ids must hash alike for the repeated "@a:x" to collapse, leaving two entries of three.
  std::unordered_set<UserId> set{UserId::parse("@a:x"), UserId::parse("@a:x"), UserId::parse("@b:x")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_LT(UserId::parse("@a:x"), UserId::parse("@b:x"));
}

}  // namespace
