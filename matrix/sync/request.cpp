/*
 * Decides how many rooms to ask for and builds the JSON body of a sync request. RoomWindow::follow
 * widens the window towards the reported room count, and build_sync_request turns a window size
 * into an index range from the start of the list.
 */
#include "matrix/sync/request.hpp"

namespace matrix::sync {

// The step is the current size, capped at growth, so the window doubles first and then grows
// evenly. With size 20, growth 100 and count 500 it goes 40, 80, 160, 260, 360, 460, 500. It never
// shrinks when count falls.
void RoomWindow::follow(std::uint64_t count, std::uint32_t growth) {
  count_ = count;
  if (size_ >= count) return;
  const std::uint64_t step = std::min(size_, std::max<std::uint32_t>(growth, 1));
  // Added in 64 bits so that a large size cannot wrap before it is clamped.
  const std::uint64_t next = std::uint64_t{size_} + step;
  size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::min(next, count), UINT32_MAX));
}

nlohmann::json build_sync_request(const RequestSettings& settings, std::uint32_t window,
                                  const std::optional<std::string>& to_device_since) {
  using nlohmann::json;
  // json::array is needed because a braced list of string-first pairs would become an object,
  // where the two m.room.member entries would collide.
  json required_state = json::array({
      {"m.room.name", ""},
      {"m.room.topic", ""},
      {"m.room.avatar", ""},
      {"m.room.canonical_alias", ""},
      {"m.room.encryption", ""},
      {"m.room.create", ""},
      {"m.room.join_rules", ""},
      {"m.room.power_levels", ""},
      {"m.room.member", "$LAZY"},  // the senders of the returned timeline events
      {"m.room.member", "$ME"},
      {"m.room.tombstone", ""},
      {"m.space.child", "*"},
      {"m.space.parent", "*"},
      {"m.room.pinned_events", ""},
      {"org.matrix.msc3401.call.member", "*"},  // whether a call is running
      {"m.room.history_visibility", ""},
  });
  // Both ends of the range are inclusive: a window of 20 gives [0, 19]. The test for 0 stops the
  // unsigned subtraction from wrapping to 4294967295.
  json list{{"ranges", json::array({json::array({0, window == 0 ? 0 : window - 1})})},
            {"required_state", std::move(required_state)},
            {"timeline_limit", settings.timeline_limit}};
  json to_device{{"enabled", true}};
  if (to_device_since) to_device["since"] = *to_device_since;
  json all = json::array({"*"});
  return json{
      {"conn_id", settings.conn_id},
      {"lists", {{all_rooms_list, std::move(list)}}},
      {"extensions",
       {{"to_device", std::move(to_device)},
        {"e2ee", {{"enabled", true}}},
        {"account_data", {{"enabled", true}, {"lists", all}, {"rooms", all}}},
        {"receipts", {{"enabled", true}, {"lists", all}, {"rooms", all}}},
        {"typing", {{"enabled", true}, {"lists", all}, {"rooms", all}}}}},
  };
}

}  // namespace matrix::sync
