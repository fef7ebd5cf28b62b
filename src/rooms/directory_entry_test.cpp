/*
 * Checks the conversion of a space room and the exact JSON text of the entries, using hand-built
 * rooms and no client.
 */
#include "src/rooms/directory_entry.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using matrix::spaces::SpaceRoom;
using matrix::store::Membership;

// The comparison is on text, not parsed JSON, so a changed key order fails as well as a changed
// value.
TEST(DirectoryEntry, KeysInOrderWithNullsAndFlags) {
  SpaceRoom bare;
  bare.room_id = "!s:x";
  bare.name = "Space";
  EXPECT_EQ(serialize_directory_entries({directory_entry_from_space_room(bare)}),
            R"([{"id":"!s:x","name":"Space","avatar":null,"topic":null,"members":0,"children":0,"isSpace":false,)"
            R"("joined":false,"invited":false,"alias":null,"via":[]}])");
  EXPECT_EQ(serialize_directory_entries({}), "[]");

  struct Case {
    std::optional<std::string> type;
    std::optional<Membership> membership;
    bool is_space, joined, invited;
  };
  // Only the exact type "m.space" makes a space, and only joined and invited set a flag.
  const std::vector<Case> cases = {
      {"m.space", Membership::joined, true, true, false},
      {"org.matrix.msc3417.call", Membership::invited, false, false, true},
      {"something.else", Membership::knocked, false, false, false},
      {std::nullopt, Membership::banned, false, false, false},
      {std::nullopt, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SpaceRoom r = bare;
    r.room_type = c.type;
    r.membership = c.membership;
    // The blank in the server part makes this URI unusable; the entry must then have no avatar at
    // all.
    r.avatar_url = "mxc://bad server/x";
    auto e = directory_entry_from_space_room(r);
    EXPECT_EQ(e.is_space, c.is_space);
    EXPECT_EQ(e.joined, c.joined);
    EXPECT_EQ(e.invited, c.invited);
    EXPECT_FALSE(e.avatar);  // not a valid content URI
  }
}

}  // namespace
}  // namespace velto
