#include "matrix/sync/apply.hpp"

#include <algorithm>

namespace matrix::sync {
namespace {

using nlohmann::json;
using store::Membership;
using store::RoomInfo;

const std::string* string_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json& content_of(const json& event) {
  static const json empty = json::object();
  auto it = event.find("content");
  return it != event.end() && it->is_object() ? *it : empty;
}

bool is_state_event(const json& e) { return string_at(e, "type") && string_at(e, "state_key"); }

// Keeps the fields of the room record that follow from its state in step with a state event.
void note_state(RoomInfo& info, const json& event, std::string_view own_user_id) {
  const std::string& type = *string_at(event, "type");
  const std::string& state_key = *string_at(event, "state_key");
  const json& content = content_of(event);
  if (type == "m.room.encryption") {
    if (string_at(content, "algorithm")) info.encrypted = true;  // never turned off again
  } else if (type == "m.room.create") {
    if (auto t = string_at(content, "type"))
      info.room_type = *t;
    else
      info.room_type.reset();
  } else if (type == "m.room.tombstone") {
    if (auto r = string_at(content, "replacement_room"); r && !r->empty())
      info.successor = *r;
    else
      info.successor.reset();
  } else if (type == "m.room.member" && state_key == own_user_id) {
    if (auto m = string_at(content, "membership"))
      if (auto ms = store::membership_from_event_value(*m)) info.membership = *ms;
  }
}

}  // namespace

SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id,
                                store::StateStore& state, store::EventCacheStore& events) {
  SyncChanges changes;
  changes.pos = response.pos;

  // Timelines first: a failure here leaves the stored position untouched.
  events.transaction([&] {
    for (const RoomUpdate& room : response.rooms) {
      if (room.timeline.empty()) continue;
      auto appended = events.append_live(room.room_id, room.timeline, room.limited, room.prev_batch);
      if (!appended.empty()) changes.timeline[room.room_id] = std::move(appended);
    }
  });

  std::map<std::string, std::vector<std::string>> typing_updates;
  state.transaction([&] {
    for (const RoomUpdate& room : response.rooms) {
      changes.rooms.insert(room.room_id);
      std::optional<RoomInfo> existing = state.room(room.room_id);
      const bool known = existing.has_value();
      RoomInfo info = existing ? std::move(*existing) : RoomInfo{};
      info.room_id = room.room_id;
      const Membership before = info.membership;

      if (room.invite_state) {
        info.membership = Membership::invited;
        state.set_stripped_state(room.room_id, *room.invite_state);
        for (const json& e : *room.invite_state)
          if (is_state_event(e)) note_state(info, e, own_user_id);
        info.membership = Membership::invited;  // the stripped own member event may lag behind
      } else if (!known || before == Membership::invited) {
        // In the list without invite state: the user is in the room unless its own member event
        // below says otherwise.
        info.membership = Membership::joined;
      }

      // Timeline state is older than or equal to the required state (the state at the timeline's
      // end), so it is written first and the required state wins where both name the same key.
      for (const json& e : room.timeline)
        if (is_state_event(e)) {
          state.put_state_event(room.room_id, e);
          note_state(info, e, own_user_id);
        }
      for (const json& e : room.required_state)
        if (is_state_event(e)) {
          state.put_state_event(room.room_id, e);
          note_state(info, e, own_user_id);
        }
      if (room.invite_state) info.membership = Membership::invited;
      if (before == Membership::invited && info.membership != Membership::invited)
        state.clear_stripped_state(room.room_id);

      if (room.name) info.name = room.name;
      if (room.avatar) info.avatar = *room.avatar;
      if (room.is_dm) info.is_dm = *room.is_dm;
      if (room.heroes) info.heroes = *room.heroes;
      if (room.joined_count) info.joined_count = room.joined_count;
      if (room.invited_count) info.invited_count = room.invited_count;
      if (room.notification_count) info.notification_count = *room.notification_count;
      if (room.highlight_count) info.highlight_count = *room.highlight_count;
      if (room.bump_stamp) info.bump_stamp = room.bump_stamp;
      state.put_room(info);
    }

    for (const json& e : response.global_account_data) {
      const std::string* type = string_at(e, "type");
      if (!type) continue;
      state.put_account_data("", *type, content_of(e));
      changes.account_data.push_back(*type);
    }
    for (const auto& [room_id, list] : response.room_account_data) {
      for (const json& e : list) {
        const std::string* type = string_at(e, "type");
        if (!type) continue;
        state.put_account_data(room_id, *type, content_of(e));
        changes.rooms.insert(room_id);
      }
    }

    for (const auto& [room_id, event] : response.receipts) {
      // content: event id -> receipt type -> user id -> {ts, thread_id}
      bool any = false;
      for (const auto& [event_id, by_type] : content_of(event).items()) {
        if (!by_type.is_object()) continue;
        for (const auto& [receipt_type, by_user] : by_type.items()) {
          if (!by_user.is_object()) continue;
          for (const auto& [user_id, data] : by_user.items()) {
            store::Receipt r{receipt_type, user_id, event_id, std::nullopt, std::nullopt};
            if (data.is_object()) {
              if (auto t = string_at(data, "thread_id")) r.thread_id = *t;
              if (auto ts = data.find("ts"); ts != data.end() && ts->is_number_unsigned()) r.ts = ts->get<std::uint64_t>();
            }
            state.put_receipt(room_id, r);
            any = true;
          }
        }
      }
      if (any) {
        changes.receipts.insert(room_id);
        changes.rooms.insert(room_id);
      }
    }

    for (const auto& [room_id, event] : response.typing) {
      std::vector<std::string> users;
      if (auto it = content_of(event).find("user_ids"); it != content_of(event).end() && it->is_array())
        for (const json& u : *it)
          if (u.is_string()) users.push_back(u.get<std::string>());
      typing_updates[room_id] = std::move(users);
    }

    state.put_value(pos_key, response.pos);
    if (response.to_device_next_batch) state.put_value(to_device_since_key, *response.to_device_next_batch);
  });

  for (auto& [room_id, users] : typing_updates) {
    if (state.typing(room_id) == users) continue;
    state.set_typing(room_id, std::move(users));
    changes.typing.insert(room_id);
    changes.rooms.insert(room_id);
  }

  changes.to_device = response.to_device_events;
  changes.device_lists = response.device_lists;
  changes.one_time_key_counts = response.one_time_key_counts;
  changes.unused_fallback_key_types = response.unused_fallback_key_types;
  return changes;
}

}  // namespace matrix::sync
