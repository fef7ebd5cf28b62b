/*
 * Exercises the helpers behind the two directory commands with hand-built values, so no engine or
 * server is needed. Results are compared as exact JSON text, which also fixes the order of the
 * keys.
 */
#include "src/rooms/directory.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

// The two helpers treat blanks differently. The server is trimmed before it is checked, so "
// example.org:8448 " is usable, while the search term is only tested for being blank and " word "
// keeps its spaces.
TEST(Directory, ServerAndSearchTermChoice) {
  EXPECT_EQ(directory_server(std::nullopt), std::nullopt);
  EXPECT_EQ(directory_server("   "), std::nullopt);
  EXPECT_EQ(directory_server("not a server"), std::nullopt);
  EXPECT_EQ(directory_server("  example.org:8448 "), "example.org:8448");
  EXPECT_EQ(directory_search_term(std::nullopt), std::nullopt);
  EXPECT_EQ(directory_search_term(" \t "), std::nullopt);
  EXPECT_EQ(directory_search_term(" word "), " word ");
}

// Without hits, "nobody" fails the user id check and gives an empty array, while a valid id is
// trimmed and offered.
TEST(Directory, UserSearchFallsBackToATypedUserIdOnlyWithoutHits) {
  EXPECT_EQ(user_search_result({}, "nobody"), "[]");
  EXPECT_EQ(user_search_result({}, "  @carol:example.org "), R"([{"userId":"@carol:example.org","name":null,"avatar":null}])");
  std::vector<matrix::directory::UserHit> hits{{"@alice:example.org", "Alice", "not-a-content-uri"},
                                               {"@bob:example.org", std::nullopt, std::nullopt}};
  // The typed id is valid here too, yet must not appear, because the directory returned hits.
  EXPECT_EQ(user_search_result(hits, "@carol:example.org"),
            R"([{"userId":"@alice:example.org","name":"Alice","avatar":null},)"
            R"({"userId":"@bob:example.org","name":null,"avatar":null}])");
}

// The three rooms walk down the name fallback: "Named" comes from the name, "#b:x" from the alias
// and "!c:x" from the room id. Types "m.space", none and "other" show that only the first counts
// as a space.
TEST(Directory, PublicRoomEntry) {
  matrix::directory::PublicRoom named{"!a:x", "Named", "Topic", std::nullopt, "#a:x", "m.space", 7};
  matrix::directory::PublicRoom alias_only{"!b:x", std::nullopt, std::nullopt, std::nullopt, "#b:x", std::nullopt, 1};
  matrix::directory::PublicRoom bare{"!c:x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "other", 0};
  // A public room sets no children, invited flag or via, so these appear with their defaults 0,
  // false and [].
  EXPECT_EQ(serialize_directory_entries({directory_entry_from_public_room(named, true),
                                         directory_entry_from_public_room(alias_only, false),
                                         directory_entry_from_public_room(bare, false)}),
            R"([{"id":"!a:x","name":"Named","avatar":null,"topic":"Topic","members":7,"children":0,"isSpace":true,)"
            R"("joined":true,"invited":false,"alias":"#a:x","via":[]},)"
            R"({"id":"!b:x","name":"#b:x","avatar":null,"topic":null,"members":1,"children":0,"isSpace":false,)"
            R"("joined":false,"invited":false,"alias":"#b:x","via":[]},)"
            R"({"id":"!c:x","name":"!c:x","avatar":null,"topic":null,"members":0,"children":0,"isSpace":false,)"
            R"("joined":false,"invited":false,"alias":null,"via":[]}])");
}

}  // namespace
}  // namespace velto
