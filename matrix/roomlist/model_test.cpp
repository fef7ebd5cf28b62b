#include "matrix/roomlist/model.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "matrix/roomlist/room_names.hpp"

namespace matrix::roomlist {
namespace {

using store::Membership;
using store::RoomInfo;

const std::string own = "@me:example.org";

Room room(std::string id, std::uint64_t recency, std::string name, Membership m = Membership::joined) {
  RoomInfo r;
  r.room_id = std::move(id);
  r.recency = recency;
  r.name = std::move(name);
  r.membership = m;
  return std::make_shared<const RoomInfo>(std::move(r));
}

std::vector<std::string> ids_of(const std::vector<Room>& rooms) {
  std::vector<std::string> out;
  for (const Room& r : rooms) out.push_back(r->room_id);
  return out;
}

TEST(RoomListFilters, MembershipAndUpgradeRules) {
  struct Case {
    Membership own_state;
    std::optional<Membership> successor;  // nullopt: no successor known to the client
    bool shown;
  };
  const std::vector<Case> cases = {
      {Membership::joined, std::nullopt, true},       {Membership::invited, std::nullopt, true},
      {Membership::knocked, std::nullopt, true},      {Membership::left, std::nullopt, false},
      {Membership::banned, std::nullopt, false},      {Membership::joined, Membership::invited, true},
      {Membership::joined, Membership::knocked, true}, {Membership::joined, Membership::joined, false},
      {Membership::joined, Membership::left, false},  {Membership::joined, Membership::banned, false},
      {Membership::invited, Membership::joined, false}, {Membership::invited, Membership::left, false},
      {Membership::knocked, Membership::invited, false},
  };
  Filter filter = all_of({joined_invited_or_knocked(), not_replaced()});
  for (const Case& c : cases) {
    RoomInfo old_room;
    old_room.room_id = "!old:x";
    old_room.membership = c.own_state;
    old_room.successor = "!new:x";
    RoomInfo successor;
    successor.room_id = "!new:x";
    if (c.successor) successor.membership = *c.successor;
    RoomLookup lookup = [&](std::string_view id) -> const RoomInfo* {
      return c.successor && id == "!new:x" ? &successor : nullptr;
    };
    EXPECT_EQ(filter(old_room, lookup), c.shown)
        << store::to_string(c.own_state) << " / " << (c.successor ? store::to_string(*c.successor) : "unknown");
  }
  RoomInfo left_space = *room("!s:x", 0, "S", Membership::left);
  left_space.room_type = "m.space";
  EXPECT_FALSE(negate(is_space())(left_space, {}));
  EXPECT_TRUE(any_of({is_space(), joined_invited_or_knocked()})(left_space, {}));
  EXPECT_FALSE(all_of({is_space(), joined_invited_or_knocked()})(left_space, {}));
}

TEST(RoomListModel, LatestActivityFirstThenNameAndAPagedView) {
  RoomListModel model;
  model.own_user_id = own;
  model.limit = 3;
  auto batch = update(model, {{room("!a:x", 5, "beta")}, {room("!b:x", 9, "Zulu")}, {room("!c:x", 5, "Alpha")},
                              {room("!d:x", 1, "delta")}});
  std::vector<Room> view;
  list::apply_changes(view, batch);
  EXPECT_EQ(ids_of(view), (std::vector<std::string>{"!b:x", "!c:x", "!a:x"}));  // "!d:x" is past the page

  // A message in the oldest room lifts it to the top and pushes the last one out of the page.
  batch = update(model, {{room("!d:x", 10, "delta"), sync::RoomChange::recency}});
  list::apply_changes(view, batch);
  EXPECT_EQ(ids_of(view), (std::vector<std::string>{"!d:x", "!b:x", "!c:x"}));

  // A new name that does not move the room is a `set` at its place.
  batch = update(model, {{room("!b:x", 9, "Yankee"), sync::RoomChange::name}});
  ASSERT_EQ(batch.size(), 1u);
  const auto& set = std::get<list::Set<Room>>(batch[0]);
  EXPECT_EQ(set.index, 1u);
  EXPECT_EQ(*set.value->name, "Yankee");

  // A forgotten room leaves the model: the room past the page moves up in its place.
  batch = update(model, {{room("!d:x", 10, "delta"), sync::RoomChange::membership, true}});
  list::apply_changes(view, batch);
  EXPECT_EQ(ids_of(view), (std::vector<std::string>{"!b:x", "!c:x", "!a:x"}));
  EXPECT_FALSE(model.rooms.contains("!d:x"));
}

TEST(RoomListModel, AChangedSpaceBringsEveryListedRoomAgain) {
  RoomListModel model;
  model.own_user_id = own;
  std::vector<Room> view;
  // The ids of the rooms a batch brings, applied to the view.
  auto brought_by = [&](const std::vector<ChangedRoom>& changed) {
    std::set<std::string> brought;
    list::apply_changes(view, update(model, changed), [&](const Room& r) {
      brought.insert(r->room_id);
      return r;
    });
    EXPECT_EQ(ids_of(view), compute_view(model));
    return brought;
  };
  brought_by({{room("!a:x", 2, "a")}, {room("!b:x", 1, "b")}});
  RoomInfo space = *room("!space:x", 0, "Space");
  space.room_type = "m.space";
  space.children = {{"!a:x", {"x"}, {}}};
  EXPECT_EQ(brought_by({{std::make_shared<const RoomInfo>(space), sync::RoomChange::spaces}}),
            (std::set<std::string>{"!a:x", "!b:x", "!space:x"}));

  // Left, with the change reported for another reason only (the client recorded the leave before
  // sync brought it): the rooms are still brought again, since their spaces changed.
  space.membership = Membership::left;
  space.recency = 3;
  EXPECT_EQ(brought_by({{std::make_shared<const RoomInfo>(space), sync::RoomChange::recency}}),
            (std::set<std::string>{"!a:x", "!b:x", "!space:x"}));
  // A later change of the left space that leaves its membership and links alone brings only it.
  space.recency = 4;
  EXPECT_EQ(brought_by({{std::make_shared<const RoomInfo>(space), sync::RoomChange::recency}}),
            (std::set<std::string>{"!space:x"}));
}

// Any history of room changes: each batch applied to the previous view gives the new view, and
// every listed room that changed is brought again.
TEST(RoomListModel, BatchesFollowTheViewOverRandomHistories) {
  std::mt19937 rng(7);
  for (int history = 0; history < 50; ++history) {
    RoomListModel model;
    model.own_user_id = own;
    model.limit = 1 + rng() % 12;
    model.filter = joined_invited_or_knocked();
    std::vector<Room> view;
    for (int step = 0; step < 40; ++step) {
      std::vector<ChangedRoom> changed;
      for (unsigned n = 1 + rng() % 4; n > 0; --n) {
        const Membership m = rng() % 5 == 0 ? Membership::left : Membership::joined;
        changed.push_back({room("!r" + std::to_string(rng() % 20) + ":x", rng() % 50, "room " + std::to_string(rng() % 9), m)});
      }
      auto batch = update(model, changed);
      std::set<std::string> brought;
      list::apply_changes(view, batch, [&](const Room& r) {
        brought.insert(r->room_id);
        return r;
      });
      ASSERT_EQ(ids_of(view), compute_view(model)) << "history " << history << " step " << step;
      for (const ChangedRoom& c : changed) {
        if (std::count(model.listed.begin(), model.listed.end(), c.room->room_id)) {
          EXPECT_TRUE(brought.count(c.room->room_id)) << c.room->room_id << " changed but was not brought again";
        }
      }
      // The view holds the newest record of every room it shows.
      for (const Room& r : view) EXPECT_EQ(r, model.rooms.find(r->room_id)->second.room);
    }
  }
}

// The rules are the room model's; this checks what the record hands them.
TEST(RoomNames, DisplayNameFromTheRecord) {
  struct Case {
    const char* what;
    std::optional<std::string> name, alias;
    std::vector<store::Hero> heroes;
    std::optional<std::uint64_t> joined;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name wins", "Plans", "#plans:x", {}, 3, "Plans"},
      {"alias next", std::nullopt, "#plans:x", {}, 3, "#plans:x"},
      {"one other member", {}, {}, {{"@bob:x", "Bob", {}}}, 2, "Bob"},
      {"everyone else left", {}, {}, {{"@bob:x", "Bob", {}}}, 1, "Empty Room (was Bob)"},
      {"nobody at all", {}, {}, {}, 1, "Empty Room"},
      {"nothing known yet", {}, {}, {}, std::nullopt, "!r:x"},
  };
  for (const Case& c : cases) {
    RoomInfo r;
    r.room_id = "!r:x";
    r.name = c.name;
    r.canonical_alias = c.alias;
    r.heroes = c.heroes;
    r.joined_count = c.joined;
    EXPECT_EQ(display_name(r, own), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace matrix::roomlist
