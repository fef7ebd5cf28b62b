#include "matrix/sync/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

using nlohmann::json;
using namespace matrix::sync;

TEST(SyncRequest, AsksForTheRoomListStateAndEveryExtension) {
  json body = build_sync_request({}, 1000, std::nullopt);
  EXPECT_EQ(body["conn_id"], "room-list");
  const json& list = body["lists"][all_rooms_list];
  EXPECT_EQ(list["ranges"], json::parse("[[0, 999]]"));
  EXPECT_GT(list["timeline_limit"].get<int>(), 0);
  for (const char* pair : {R"(["m.room.name",""])", R"(["m.room.member","$LAZY"])", R"(["m.room.member","$ME"])",
                           R"(["m.space.child","*"])", R"(["m.space.parent","*"])", R"(["m.room.tombstone",""])",
                           R"(["m.room.pinned_events",""])", R"(["m.room.history_visibility",""])",
                           R"(["m.room.encryption",""])", R"(["m.room.power_levels",""])"})
    EXPECT_NE(std::find(list["required_state"].begin(), list["required_state"].end(), json::parse(pair)),
              list["required_state"].end())
        << pair;
  for (const char* ext : {"to_device", "e2ee", "account_data", "receipts", "typing"})
    EXPECT_EQ(body["extensions"][ext]["enabled"], true) << ext;
  EXPECT_FALSE(body["extensions"]["to_device"].contains("since"));
  EXPECT_EQ(build_sync_request({}, 20, "td-7")["extensions"]["to_device"]["since"], "td-7");
  EXPECT_EQ(build_sync_request({}, 20, std::nullopt)["lists"][all_rooms_list]["ranges"], json::parse("[[0, 19]]"));
}

// The sizes the window takes, answer after answer, until it covers a list of `count` rooms.
std::vector<std::uint32_t> window_sizes(RoomWindow& window, std::uint64_t count, std::uint32_t growth) {
  std::vector<std::uint32_t> sizes{window.size()};
  for (int answer = 0; answer < 100; ++answer) {
    window.follow(count, growth);
    if (window.size() != sizes.back()) sizes.push_back(window.size());
    if (!window.growing()) break;
  }
  return sizes;
}

TEST(SyncRequest, TheWindowStartsSmallDoublesToItsGrowthStepAndThenGrowsInStepsToTheWholeList) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::vector<std::uint32_t>> cases[] = {
      // first, growth, rooms counted: the window of each request
      {10, 100, 1005, {10, 20, 40, 80, 160, 260, 360, 460, 560, 660, 760, 860, 960, 1005}},
      {10, 100, 15, {10, 15}},
      {10, 100, 4, {10}},  // a small account is covered by the first request
      {20, 300, 1005, {20, 40, 80, 160, 320, 620, 920, 1005}},
      {10, 0, 13, {10, 11, 12, 13}},  // a growth of nothing still grows
  };
  for (const auto& [first, growth, count, expected] : cases) {
    RoomWindow window(first);
    EXPECT_FALSE(window.growing());  // nothing counted yet: no reason to hurry
    EXPECT_EQ(window_sizes(window, count, growth), expected) << first << " " << growth << " " << count;
    EXPECT_FALSE(window.growing());
  }
}

TEST(SyncRequest, TheWholeWindowFollowsTheListsCountAndStartsOverWhenAsked) {
  RoomWindow window(10);
  window_sizes(window, 1005, 300);
  window.follow(1005, 300);
  EXPECT_EQ(window.size(), 1005u);  // stays on the whole list
  window.follow(1010, 300);  // new rooms: grows again, to cover them
  EXPECT_EQ(window.size(), 1010u);
  window.follow(3, 300);  // fewer rooms never shrink it
  EXPECT_EQ(window.size(), 1010u);
  window.restart();
  EXPECT_EQ(window.size(), 10u);
  EXPECT_FALSE(window.growing());
  window.at_least(500);  // a restored start asks for the rooms it knows at once
  EXPECT_EQ(window.size(), 500u);
  EXPECT_EQ(RoomWindow(0).size(), 1u);
}
