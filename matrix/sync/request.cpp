#include "matrix/sync/request.hpp"

namespace matrix::sync {

nlohmann::json build_sync_request(const RequestSettings& settings, const std::optional<std::string>& to_device_since) {
  using nlohmann::json;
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
      {"m.room.history_visibility", ""},
  });
  json list{{"ranges", json::array({json::array({0, settings.window == 0 ? 0 : settings.window - 1})})},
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
