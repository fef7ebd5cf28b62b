#pragma once
// A room's current state: its state events, one per event type and state key. The room model's
// functions read a room through this, whether the events come from the state store, from a sync
// response being applied, or from an invite's stripped state.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace matrix::room {

class RoomState {
 public:
  RoomState() = default;
  // Later events replace earlier ones of the same type and state key.
  explicit RoomState(const std::vector<nlohmann::json>& events);
  RoomState(std::initializer_list<nlohmann::json> events) : RoomState(std::vector<nlohmann::json>(events)) {}

  // Adds the event, replacing the one of its type and state key. Returns false (and keeps
  // nothing) for an event without a text "type" and "state_key".
  bool put(nlohmann::json event);

  // The whole event, or nullptr.
  const nlohmann::json* event(std::string_view type, std::string_view state_key = "") const;
  // The event's "content" object; nullptr when there is no such event or its content is not an
  // object.
  const nlohmann::json* content(std::string_view type, std::string_view state_key = "") const;
  // The events of one type, ordered by state key.
  std::vector<const nlohmann::json*> events_of_type(std::string_view type) const;

  std::size_t size() const { return size_; }

 private:
  std::map<std::string, std::map<std::string, nlohmann::json, std::less<>>, std::less<>> events_;
  std::size_t size_ = 0;
};

// A text field of a content object (nullptr-safe), or nullptr when missing or not a string.
const std::string* string_field(const nlohmann::json* object, std::string_view key);

}  // namespace matrix::room
