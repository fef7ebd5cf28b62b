#include "matrix/sync/apply.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "matrix/push/rules.hpp"
#include "matrix/sync/room_record.hpp"
#include "matrix/core/json.hpp"

namespace matrix::sync {
namespace {

using nlohmann::json;
using store::Membership;
using store::RoomInfo;

using core::string_at;

const json& content_of(const json& event) { return core::object_at(event, "content"); }

// Everything the state store gets from one response, decided before anything is written.
struct StateWrites {
  std::vector<RoomInfo> rooms;
  // Per room, the state events to store: the last one of each (type, state key) only.
  std::vector<std::pair<std::string, std::vector<const json*>>> state_events;
  std::vector<std::pair<std::string, const std::vector<json>*>> stripped;
  std::vector<std::string> stripped_cleared;
  std::vector<std::tuple<std::string, std::string, const json*>> account_data;  // room ("" global), type, content
  std::vector<std::pair<std::string, store::Receipt>> receipts;
};

std::vector<const json*> last_state_per_key(const RoomUpdate& room) {
  // Timeline state is older than or equal to the required state (the state at the timeline's
  // end): later entries win. Sorted by key, newest first within a key, in one flat list.
  struct Keyed {
    std::string_view type, state_key;
    std::size_t order;
    const json* event;
  };
  std::vector<Keyed> all;
  all.reserve(room.timeline.size() + room.required_state.size());
  for (const auto* list : {&room.timeline, &room.required_state})
    for (const json& e : *list) {
      const std::string* type = string_at(e, "type");
      const std::string* state_key = string_at(e, "state_key");
      if (type && state_key) all.push_back({*type, *state_key, all.size(), &e});
    }
  std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.type, a.state_key, b.order) < std::tie(b.type, b.state_key, a.order);
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Keyed& a, const Keyed& b) { return a.type == b.type && a.state_key == b.state_key; }),
            all.end());
  std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) { return a.order < b.order; });
  std::vector<const json*> out;
  out.reserve(all.size());
  for (const Keyed& k : all) out.push_back(k.event);
  return out;
}

std::vector<store::Receipt> receipts_of(const json& event) {
  // content: event id -> receipt type -> user id -> {ts, thread_id}
  std::vector<store::Receipt> out;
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
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// `take_timeline(i)` hands over the timeline events of response.rooms[i] once nothing here reads
// them any more: moved out of a response the caller gives up, copied from one it keeps.
template <typename TakeTimeline>
SyncChanges apply(const SyncResponse& response, std::string_view own_user_id, RoomCache& cache,
                  store::StateStore& state, store::EventCacheStore& events, TakeTimeline take_timeline) {
  SyncChanges changes;
  changes.pos = response.pos;

  // Timelines first: a failure here leaves the stored position untouched. A room's new events
  // are its whole timeline (every room of a first sync), or else a copy of the new ones.
  std::vector<std::optional<std::vector<std::size_t>>> appended(response.rooms.size());
  std::map<std::string, std::vector<json>> some_new;
  events.transaction([&] {
    for (std::size_t i = 0; i < response.rooms.size(); ++i) {
      const RoomUpdate& room = response.rooms[i];
      if (room.initial.value_or(false)) changes.initial_rooms.insert(room.room_id);
      if (room.timeline.empty()) continue;
      auto at = events.append_live_at(room.room_id, room.timeline, room.limited, room.prev_batch);
      if (at.empty()) continue;
      if (at.size() != room.timeline.size()) {
        auto& copies = some_new[room.room_id];
        copies.clear();
        for (std::size_t k : at) copies.push_back(room.timeline[k]);
      }
      appended[i] = std::move(at);
    }
  });

  // What the response says, room by room.
  std::map<std::string, RoomInput> inputs;
  for (std::size_t i = 0; i < response.rooms.size(); ++i) {
    const RoomUpdate& room = response.rooms[i];
    RoomInput& in = inputs[room.room_id];
    in.update = &room;
    if (!appended[i]) continue;
    if (auto some = some_new.find(room.room_id); some != some_new.end())
      in.new_events = &some->second;
    else
      in.new_events = &room.timeline;
  }
  for (const auto& [room_id, list] : response.room_account_data) inputs[room_id].account_data = &list;
  for (const auto& [room_id, event] : response.receipts) inputs[room_id].receipt = &event;

  StateWrites writes;
  std::map<std::string, json> cached_account_data;
  std::optional<std::set<std::string>> direct_rooms;
  for (const json& e : response.global_account_data) {
    const std::string* type = string_at(e, "type");
    if (!type) continue;
    writes.account_data.emplace_back("", *type, &content_of(e));
    changes.account_data.push_back(*type);
    if (*type == direct_type) direct_rooms = direct_room_ids(content_of(e));
    if (*type == direct_type || *type == push_rules_type) cached_account_data[*type] = content_of(e);
  }
  if (direct_rooms)  // every known room may have joined or left the account's direct chats
    cache.for_each([&](const RoomInfo& r) { inputs.try_emplace(r.room_id); });

  // The push rules decide the notification and mention counts: this response's when it brings
  // them, else the cached ones, else the server's defaults.
  std::optional<push::Ruleset> push_rules;
  if (std::any_of(inputs.begin(), inputs.end(), [](const auto& i) { return i.second.new_events || i.second.receipt; })) {
    std::optional<json> content;
    if (auto it = cached_account_data.find(std::string(push_rules_type)); it != cached_account_data.end())
      content = it->second;
    else
      content = cache.account_data(push_rules_type);
    push_rules = push::ruleset_from_account_data(content, own_user_id);
    for (auto& [room_id, input] : inputs) input.push_rules = &*push_rules;
  }

  // The new records, from the cached ones: nothing is read from the store.
  for (const auto& [room_id, input] : inputs) {
    std::optional<RoomInfo> before = cache.room(room_id);
    const bool known = before.has_value();
    // Account data or receipts of a room the list never sent make no record of it: that would
    // show a room the user may not be in.
    const bool has_record = known || input.update;
    RoomInfo base;
    if (known)
      base = std::move(*before);
    else
      base.room_id = room_id;
    RoomInfo after = has_record ? next_room_record(base, known, input, own_user_id, direct_rooms) : base;
    RoomChanges reasons = !has_record ? RoomChanges() : known ? room_changes_between(base, after) : RoomChanges::all();
    if (!reasons.empty()) changes.room_changes[room_id] = reasons;

    if (const RoomUpdate* room = input.update) {
      auto state_events = last_state_per_key(*room);
      if (!state_events.empty()) writes.state_events.emplace_back(room_id, std::move(state_events));
      if (room->invite_state)
        writes.stripped.emplace_back(room_id, &*room->invite_state);
      else if (known && base.membership == Membership::invited && after.membership != Membership::invited)
        writes.stripped_cleared.push_back(room_id);
    }
    if (input.account_data)
      for (const json& e : *input.account_data)
        if (const std::string* type = string_at(e, "type")) writes.account_data.emplace_back(room_id, *type, &content_of(e));
    bool receipts = false;
    if (input.receipt)
      for (store::Receipt& r : receipts_of(*input.receipt)) {
        writes.receipts.emplace_back(room_id, std::move(r));
        receipts = true;
      }
    if (receipts) changes.receipts.insert(room_id);
    if (input.update || input.account_data || receipts) changes.rooms.insert(room_id);
    if (has_record && (!known || after != base)) writes.rooms.push_back(std::move(after));
  }

  // One transaction with everything decided above.
  state.transaction([&] {
    for (const RoomInfo& r : writes.rooms) state.put_room(r);
    for (const auto& [room_id, list] : writes.state_events) state.put_state_events(room_id, list);
    for (const auto& [room_id, list] : writes.stripped) state.set_stripped_state(room_id, *list);
    for (const std::string& room_id : writes.stripped_cleared) state.clear_stripped_state(room_id);
    for (const auto& [room_id, type, content] : writes.account_data) state.put_account_data(room_id, type, *content);
    for (const auto& [room_id, receipt] : writes.receipts) state.put_receipt(room_id, receipt);
    state.put_value(pos_key, response.pos);
    if (response.to_device_next_batch) state.put_value(to_device_since_key, *response.to_device_next_batch);
  });
  cache.update(std::move(writes.rooms), cached_account_data);

  for (const auto& [room_id, event] : response.typing) {
    std::vector<std::string> users;
    if (auto it = content_of(event).find("user_ids"); it != content_of(event).end() && it->is_array())
      for (const json& u : *it)
        if (u.is_string()) users.push_back(u.get<std::string>());
    if (state.typing(room_id) == users) continue;
    state.set_typing(room_id, std::move(users));
    changes.typing.insert(room_id);
    changes.rooms.insert(room_id);
  }

  changes.to_device = response.to_device_events;
  changes.device_lists = response.device_lists;
  changes.one_time_key_counts = response.one_time_key_counts;
  changes.unused_fallback_key_types = response.unused_fallback_key_types;

  // Last, as nothing above reads the timelines any more.
  for (std::size_t i = 0; i < response.rooms.size(); ++i) {
    if (!appended[i]) continue;
    const std::string& room_id = response.rooms[i].room_id;
    if (auto some = some_new.find(room_id); some != some_new.end())
      changes.timeline[room_id] = std::move(some->second);
    else
      changes.timeline[room_id] = take_timeline(i);
  }
  return changes;
}

}  // namespace

SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id, RoomCache& cache,
                                store::StateStore& state, store::EventCacheStore& events) {
  return apply(response, own_user_id, cache, state, events,
               [&response](std::size_t i) { return response.rooms[i].timeline; });
}

SyncChanges apply_sync_response(SyncResponse&& response, std::string_view own_user_id, RoomCache& cache,
                                store::StateStore& state, store::EventCacheStore& events) {
  return apply(response, own_user_id, cache, state, events,
               [&response](std::size_t i) { return std::move(response.rooms[i].timeline); });
}

SyncChanges apply_sync_response(const SyncResponse& response, std::string_view own_user_id,
                                store::StateStore& state, store::EventCacheStore& events) {
  auto cache = RoomCache::load(state);
  return apply_sync_response(response, own_user_id, *cache, state, events);
}

}  // namespace matrix::sync
