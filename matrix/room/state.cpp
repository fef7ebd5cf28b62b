/*
 * Stores events in nested maps, from type to state key to the whole event; put is the one way in,
 * and lookups return pointers into the maps. Adding other events leaves those pointers valid, but
 * a put of the same type and state key overwrites the event, so a pointer from content must not be
 * kept across it.
 */
#include "matrix/room/state.hpp"
#include "matrix/core/json.hpp"

namespace matrix::room {

using nlohmann::json;

const std::string* string_field(const json* object, std::string_view key) {
  return object ? core::string_at(*object, key) : nullptr;
}

RoomState::RoomState(const std::vector<json>& events) {
  for (const json& e : events) put(e);
}

bool RoomState::put(json event) {
  const std::string* type = string_field(&event, "type");
  const std::string* key = string_field(&event, "state_key");
  if (!type || !key) return false;
  auto& by_key = events_[*type];
  // Copied out first because `key` points into `event`, which the next step moves from.
  std::string state_key = *key;
  auto [it, inserted] = by_key.insert_or_assign(std::move(state_key), std::move(event));
  // A replacement does not count, so `size_` is the number of distinct type and state key pairs.
  if (inserted) ++size_;
  return true;
}

const json* RoomState::event(std::string_view type, std::string_view state_key) const {
  auto t = events_.find(type);
  if (t == events_.end()) return nullptr;
  auto e = t->second.find(state_key);
  return e == t->second.end() ? nullptr : &e->second;
}

const json* RoomState::content(std::string_view type, std::string_view state_key) const {
  const json* e = event(type, state_key);
  if (!e) return nullptr;
  auto c = e->find("content");
  return c != e->end() && c->is_object() ? &*c : nullptr;
}

std::vector<const json*> RoomState::events_of_type(std::string_view type) const {
  std::vector<const json*> out;
  auto t = events_.find(type);
  if (t == events_.end()) return out;
  out.reserve(t->second.size());
  for (const auto& [key, e] : t->second) out.push_back(&e);
  return out;
}

}  // namespace matrix::room
