/*
 * Checks display_name and its text form against states and room records built in memory. A table
 * walks the fallbacks from the room's name down to an empty room; the later tests cover the
 * record's name, member state set against heroes, and invitations. Each test builds its own state
 * and record, so the order they run in does not matter.
 */
#include "matrix/room/display_name.hpp"

#include <gtest/gtest.h>

#include "matrix/room/test_events.hpp"

namespace matrix::room {
namespace {

using namespace test;

const std::string me = "@me:example.org";

// The counts are optional because a missing count is not zero: (0, 0) gives an empty room, while
// two nullopts without heroes or member events give no name at all.
store::RoomInfo info_with(std::optional<std::uint64_t> joined, std::optional<std::uint64_t> invited,
                          std::vector<store::Hero> heroes = {}) {
  store::RoomInfo info;
  info.room_id = "!r:example.org";
  info.joined_count = joined;
  info.invited_count = invited;
  info.heroes = std::move(heroes);
  return info;
}

// Left without a name, a hero is shown by its user id, unless the state has a display name for
// that member.
store::Hero hero(const std::string& user, std::optional<std::string> name = {}) { return {user, name, std::nullopt}; }

TEST(DisplayName, TheRulesInOrder) {
  const json name = state_event("m.room.name", "", {{"name", "Book club"}});
  const json empty_name = state_event("m.room.name", "", {{"name", ""}});
  const json alias = state_event("m.room.canonical_alias", "", {{"alias", "#books:example.org"}});
  // Not in the form of a room alias, so the case using it expects the name to come from the
  // heroes.
  const json bad_alias = state_event("m.room.canonical_alias", "", {{"alias", "not an alias"}});
  // Holds six heroes, one more than a calculated name takes. With 7 joined there are 6 others:
  // five are named and 6 - 5 = 1 is counted.
  const std::vector<store::Hero> five = {hero("@a:x", "Ann"), hero("@b:x", "Ben"), hero("@c:x", "Cat"),
                                         hero("@d:x", "Dan"), hero("@e:x", "Eve"), hero("@f:x", "Fay")};

  // `expected` holds the kind and the bare text, `text` what to_text makes of them; the two texts
  // differ only for the empty kinds.
  struct Case {
    const char* what;
    std::vector<json> state;
    store::RoomInfo info;
    std::optional<DisplayName> expected;
    std::string text;
  };
  // The counts include the user. With 10 joined and 2 invited, 12 are active and 11 are others;
  // two heroes are named, which leaves "9 others".
  const std::vector<Case> cases = {
      {"name", {name, alias}, info_with(3, 0, {hero("@a:x", "Ann")}), DisplayName{DisplayNameKind::named, "Book club"},
       "Book club"},
      {"empty name falls to the alias", {empty_name, alias}, info_with(3, 0),
       DisplayName{DisplayNameKind::aliased, "#books:example.org"}, "#books:example.org"},
      {"unreadable alias falls to the heroes", {bad_alias}, info_with(2, 0, {hero("@a:x", "Ann")}),
       DisplayName{DisplayNameKind::calculated, "Ann"}, "Ann"},
      {"one other", {}, info_with(2, 0, {hero("@a:x", "Ann")}), DisplayName{DisplayNameKind::calculated, "Ann"}, "Ann"},
      {"the user among the heroes is left out", {}, info_with(2, 0, {hero(me, "Me"), hero("@a:x", "Ann")}),
       DisplayName{DisplayNameKind::calculated, "Ann"}, "Ann"},
      {"two others, one invited", {}, info_with(2, 1, {hero("@a:x", "Ann"), hero("@b:x")}),
       DisplayName{DisplayNameKind::calculated, "Ann and @b:x"}, "Ann and @b:x"},
      {"three others", {}, info_with(4, 0, {hero("@a:x", "Ann"), hero("@b:x", "Ben"), hero("@c:x", "Cat")}),
       DisplayName{DisplayNameKind::calculated, "Ann, Ben, and Cat"}, "Ann, Ben, and Cat"},
      {"more members than heroes", {}, info_with(10, 2, {hero("@a:x", "Ann"), hero("@b:x", "Ben")}),
       DisplayName{DisplayNameKind::calculated, "Ann, Ben, and 9 others"}, "Ann, Ben, and 9 others"},
      {"one left over", {}, info_with(3, 0, {hero("@a:x", "Ann")}),
       DisplayName{DisplayNameKind::calculated, "Ann and 1 other"}, "Ann and 1 other"},
      {"at most five names", {}, info_with(7, 0, five),
       DisplayName{DisplayNameKind::calculated, "Ann, Ben, Cat, Dan, Eve, and 1 other"},
       "Ann, Ben, Cat, Dan, Eve, and 1 other"},
      {"alone, the others left", {}, info_with(1, 0, {hero("@a:x", "Ann"), hero("@b:x", "Ben")}),
       DisplayName{DisplayNameKind::empty_was, "Ann and Ben"}, "Empty Room (was Ann and Ben)"},
      {"alone, nobody known", {}, info_with(1, 0), DisplayName{DisplayNameKind::empty, ""}, "Empty Room"},
      {"no members at all", {}, info_with(0, 0), DisplayName{DisplayNameKind::empty, ""}, "Empty Room"},
      {"nothing known yet", {}, info_with(std::nullopt, std::nullopt), std::nullopt, ""},
      {"people but no names yet", {}, info_with(5, 0), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = display_name(RoomState(c.state), c.info, me);
    EXPECT_EQ(name, c.expected);
    // A nullopt has no text to compare; the check above has already covered it.
    if (name) {
      EXPECT_EQ(to_text(*name), c.text);
    }
  }
}

TEST(DisplayName, TheServersNameWhenTheStateHasNone) {
  store::RoomInfo info = info_with(5, 0, {hero("@a:x", "Ann")});
  info.name = "From the server";
  // Without the record's name, the five joined and the one hero would give "Ann and 3 others".
  EXPECT_EQ(display_name(RoomState{}, info, me), (DisplayName{DisplayNameKind::named, "From the server"}));
  const RoomState named({state_event("m.room.name", "", {{"name", "From the state"}})});
  EXPECT_EQ(display_name(named, info, me)->text, "From the state");
}

TEST(DisplayName, MembersFromTheStateNameTheRoom) {
  // Member state gives the current names (over the heroes' stale ones), tells apart two members of
  // the same name, and stands in for heroes and counts the server did not send.
  const RoomState state({member_event(me, "join", "Me"), member_event("@a:x", "join", "Sam"),
                         member_event("@b:y", "invite", "Sam"), member_event("@gone:x", "leave", "Gone")});
  // With no counts and no heroes, both come from the member events: three are active, so two are
  // others and both are named. The member who left is passed over because the user is not alone.
  const auto from_state = display_name(state, info_with(std::nullopt, std::nullopt), me);
  EXPECT_EQ(from_state, (DisplayName{DisplayNameKind::calculated, "Sam (@a:x) and Sam (@b:y)"}));

  // 2 joined and 1 invited leave two others. The single hero is named from the state, with the
  // user id added because of the second Sam, and the other one is only counted.
  const auto stale_hero = display_name(state, info_with(2, 1, {hero("@a:x", "Old name")}), me);
  EXPECT_EQ(to_text(*stale_hero), "Sam (@a:x) and 1 other");

  // Only the user is active here, so the names come from the members who left or were banned. The
  // banned one has no display name and appears by id.
  const RoomState left({member_event(me, "join", "Me"), member_event("@gone:x", "leave", "Gone"),
                        member_event("@banned:x", "ban")});
  EXPECT_EQ(to_text(*display_name(left, info_with(std::nullopt, std::nullopt), me)),
            "Empty Room (was @banned:x and Gone)");
}

TEST(DisplayName, AnInvitationIsNamedAfterTheInviter) {
  json invite = member_event(me, "invite");
  // An inviter is named only when it is someone other than the user, so the sender must differ
  // from `me`.
  invite["sender"] = "@bob:x";
  EXPECT_EQ(display_name(RoomState({invite}), info_with(std::nullopt, std::nullopt), me),
            (DisplayName{DisplayNameKind::calculated, "@bob:x"}));
  // With Bob's own member event in the state two members are active, so he is named as an ordinary
  // member and the fallback to the inviter is not needed.
  EXPECT_EQ(display_name(RoomState({invite, member_event("@bob:x", "join", "Bob")}), info_with(std::nullopt, std::nullopt), me),
            (DisplayName{DisplayNameKind::calculated, "Bob"}));
  // The server's heroes take precedence.
  EXPECT_EQ(display_name(RoomState({invite}), info_with(1, 1, {hero("@carol:x", "Carol")}), me)->text, "Carol");
}

}  // namespace
}  // namespace matrix::room
