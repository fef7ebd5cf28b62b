#include "src/rooms/publishers.hpp"

#include <gtest/gtest.h>

#include "matrix/roomlist/model.hpp"
#include "matrix/spaces/space_graph.hpp"
#include "matrix/sync/room_cache.hpp"

namespace velto {
namespace {

using nlohmann::json;
using matrix::store::RoomInfo;

const std::string own = "@me:example.org";

RoomInfo room(const std::string& id, const std::string& name, std::uint64_t recency) {
  RoomInfo r;
  r.room_id = id;
  r.name = name;
  r.recency = recency;
  return r;
}

// The page's list over the cache, as the publishing task keeps it: each sync change goes from
// the cache through the list model to the mirror.
struct ListFixture {
  std::shared_ptr<matrix::sync::RoomCache> cache = matrix::sync::RoomCache::empty();
  matrix::roomlist::RoomListModel model;
  std::vector<RoomMirrorEntry> mirror;
  SummarySources sources{own, {}, {}};
  matrix::spaces::SpaceGraph graph;

  ListFixture() {
    model.own_user_id = own;
    sources.top_level_spaces = [this](std::string_view id) { return graph.top_level_parents(id); };
  }

  // The text of a room's summary, to tell a reused one (the very same text) from one made again.
  const char* text_of(const std::string& id) const {
    for (const auto& e : mirror)
      if (e.room->room_id == id) return e.summary_json.data();
    return nullptr;
  }

  // The cache takes `rooms` (and the push rules, when given) and the mirror follows.
  void change(std::vector<RoomInfo> rooms, std::optional<json> push_rules = std::nullopt) {
    matrix::sync::SyncChanges changes;
    for (const RoomInfo& r : rooms) changes.room_changes[r.room_id] = matrix::sync::RoomChanges::all();
    std::map<std::string, json> data;
    if (push_rules) {
      data.emplace(matrix::sync::push_rules_type, *push_rules);
      changes.account_data.push_back(std::string(matrix::sync::push_rules_type));
    }
    cache->update(std::move(rooms), data);
    std::vector<std::shared_ptr<const RoomInfo>> records;
    cache->for_each_shared([&](const std::shared_ptr<const RoomInfo>& r) { records.push_back(r); });
    graph = matrix::spaces::SpaceGraph(records, own);
    sources.push_rules = matrix::push::ruleset_from_account_data(cache->account_data(matrix::sync::push_rules_type), own);
    apply_room_batch(mirror, matrix::roomlist::update(model, matrix::roomlist::changed_rooms(changes, *cache)), sources);
  }

  // What the payload must be: every listed room's summary made afresh.
  json expected() const {
    json out = json::array();
    for (const std::string& id : model.listed) {
      const RoomSummary s = build_room_summary(*model.rooms.find(id)->second.room, sources);
      if (!s.is_space) out.push_back(json::parse(room_summary_json(s).dump()));
    }
    return out;
  }
};

TEST(RoomsPayload, FollowsChangedRoomsAndRulesWhileReusingTheRest) {
  ListFixture list;
  RoomInfo space = room("!space:x", "Space", 50);
  space.room_type = "m.space";
  list.change({room("!a:x", "Alpha", 300), room("!b:x", "Beta", 200), space});
  const json first = json::parse(rooms_payload(list.mirror));
  EXPECT_EQ(first, list.expected());
  ASSERT_EQ(first.size(), 2u);  // the space is left out
  EXPECT_EQ(first[0]["name"], "Alpha");

  // Beta is renamed in place: its summary is made again, while Alpha keeps the very text made
  // before (a rebuilt one would be a new allocation while the old one still lives).
  auto alpha_text = [&] {
    for (const auto& e : list.mirror)
      if (e.room->room_id == "!a:x") return e.summary_json.data();
    return static_cast<const char*>(nullptr);
  };
  const char* alpha_before = alpha_text();
  list.change({room("!b:x", "Beta renamed", 200)});
  const json second = json::parse(rooms_payload(list.mirror));
  EXPECT_EQ(second, list.expected());
  EXPECT_EQ(second[1]["name"], "Beta renamed");
  EXPECT_EQ(alpha_text(), alpha_before);

  // Rising to the top moves it, and the payload follows.
  list.change({room("!b:x", "Beta renamed", 400)});
  EXPECT_EQ(json::parse(rooms_payload(list.mirror)), list.expected());

  // A room's own rule in the push rules shows as its mode, though no record changed.
  const json rules = {{"global",
                       {{"room", json::array({{{"rule_id", "!a:x"}, {"enabled", true}, {"actions", json::array()}}})}}}};
  list.change({}, rules);
  const json third = json::parse(rooms_payload(list.mirror));
  EXPECT_EQ(third, list.expected());
  EXPECT_EQ(third[1]["id"], "!a:x");
  EXPECT_EQ(third[1]["mode"], "mentions");
}

TEST(RoomsPayload, AJoinedSpaceRewritesOnlyTheSpacesOfTheRoomsInIt) {
  ListFixture list;
  list.change({room("!a:x", "Alpha", 300), room("!b:x", "Beta", 200), room("!c:x", "Gamma", 100)});
  const char* alpha = list.text_of("!a:x");
  const char* gamma = list.text_of("!c:x");

  // The space arrives naming Beta as its child: every listed room is brought again, and only
  // Beta's summary shows something new; the others keep their very text.
  RoomInfo space = room("!space:x", "Space", 50);
  space.room_type = "m.space";
  space.children = {matrix::store::SpaceLink{"!b:x", {"x"}, std::nullopt}};
  list.change({space});
  const json payload = json::parse(rooms_payload(list.mirror));
  EXPECT_EQ(payload, list.expected());
  EXPECT_EQ(payload[1]["spaces"], json::array({"!space:x"}));
  EXPECT_EQ(list.text_of("!a:x"), alpha);
  EXPECT_EQ(list.text_of("!c:x"), gamma);

  // Leaving the space takes it off Beta again.
  space.membership = matrix::store::Membership::left;
  list.change({space});
  EXPECT_EQ(json::parse(rooms_payload(list.mirror)), list.expected());
  EXPECT_EQ(json::parse(rooms_payload(list.mirror))[1]["spaces"], json::array());
}

TEST(RoomsPayload, EmptyMirrorIsAnEmptyList) { EXPECT_EQ(rooms_payload({}), "[]"); }

}  // namespace
}  // namespace velto
