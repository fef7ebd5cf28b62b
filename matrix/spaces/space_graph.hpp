#pragma once
// The graph of the user's joined spaces, from the room records alone: a space's children come from
// its m.space.child events, a room's parents from its m.space.parent events, and a link counts
// when either side names it and the parent is a space the user has joined. Pure: built from a
// snapshot of the records and asked questions.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/store/state_store.hpp"

namespace matrix::spaces {

// One room or space as the space service hands it out (a joined space, or a child of a space).
struct SpaceRoom {
  std::string room_id;
  std::string name;  // always present: falls back to the alias, then the room id
  std::optional<std::string> avatar_url;
  std::optional<std::string> topic;
  std::optional<std::string> canonical_alias;
  std::optional<std::string> room_type;
  std::uint64_t joined_members = 0;
  std::uint64_t children = 0;
  std::optional<store::Membership> membership;  // absent when the client does not know the room
  std::vector<std::string> via;

  bool operator==(const SpaceRoom&) const = default;
};

class SpaceGraph {
 public:
  SpaceGraph() = default;
  // From the room cache's shared records, read while the graph is built and not kept.
  SpaceGraph(const std::vector<std::shared_ptr<const store::RoomInfo>>& rooms, std::string_view own_user_id);

  // The spaces reached upward from `room_id` through any number of parent links that have no
  // parent space of their own; every space is visited once, so cycles end. Empty for a room in no
  // space. A top-level space is not its own parent.
  std::set<std::string> top_level_parents(std::string_view room_id) const;

  // The joined spaces that no other joined space contains, ordered by name (then id): the spaces a
  // user chooses from, each of which lists a non-empty set of rooms once its children are known.
  const std::vector<SpaceRoom>& joined_spaces() const { return joined_spaces_; }

  bool is_joined_space(std::string_view room_id) const { return parents_of_space_.count(std::string(room_id)) > 0; }

 private:
  // The joined spaces' ids, sorted.
  std::vector<std::string> joined_ids_;
  // (child id, index in joined_ids_ of one of its joined parent spaces), sorted, one entry per
  // link: every room of a large account is a child, and a flat list keeps each link in a few
  // dozen bytes where a map of sets took several allocations.
  std::vector<std::pair<std::string, std::uint32_t>> parents_;
  // Joined space id -> its joined parent spaces (for the top-level test).
  std::map<std::string, std::set<std::string>, std::less<>> parents_of_space_;
  std::vector<SpaceRoom> joined_spaces_;
};

// The record of a room the client knows, as a space entry (the name by the room's display name).
SpaceRoom space_room_from(const store::RoomInfo& room, std::string_view own_user_id);

}  // namespace matrix::spaces
