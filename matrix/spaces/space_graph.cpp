/*
 * Builds the links between joined spaces and their rooms once from the room records, then answers
 * questions by walking them upward. The constructor first collects the joined space ids, because a
 * link counts only when its parent is among them; it then gathers links from both sides, sorts
 * them and picks the spaces without a joined parent. top_level_parents searches the links by child
 * and depends on that order.
 */
#include "matrix/spaces/space_graph.hpp"

#include <algorithm>
#include <deque>

#include "matrix/roomlist/room_names.hpp"
#include "matrix/roomlist/sorters.hpp"

namespace matrix::spaces {
namespace {

bool joined_space(const store::RoomInfo& r) {
  return r.room_type == "m.space" && r.membership == store::Membership::joined;
}

// The server of a room id, when it names one: where the room can be reached through.
std::optional<std::string> server_of(std::string_view room_id) {
  // Splits at the first colon, so a port stays: "!r:x:8448" gives "x:8448".
  auto colon = room_id.find(':');
  if (colon == std::string_view::npos || colon + 1 >= room_id.size()) return std::nullopt;
  return std::string(room_id.substr(colon + 1));
}

}  // namespace

SpaceRoom space_room_from(const store::RoomInfo& room, std::string_view own_user_id) {
  SpaceRoom s;
  s.room_id = room.room_id;
  s.name = roomlist::display_name(room, own_user_id);
  s.avatar_url = room.avatar;
  s.topic = room.topic;
  s.canonical_alias = room.canonical_alias;
  s.room_type = room.room_type;
  s.joined_members = room.joined_count.value_or(0);
  s.children = room.children.size();
  s.membership = room.membership;
  if (auto server = server_of(room.room_id)) s.via.push_back(*server);
  return s;
}

SpaceGraph::SpaceGraph(const std::vector<std::shared_ptr<const store::RoomInfo>>& records,
                       std::string_view own_user_id) {
  std::vector<const store::RoomInfo*> rooms;
  rooms.reserve(records.size());
  for (const auto& r : records)
    if (r) rooms.push_back(r.get());
  std::set<std::string, std::less<>> joined;
  for (const store::RoomInfo* r : rooms)
    if (joined_space(*r)) joined.insert(r->room_id);
  // Gives each joined space an entry even when it has no parent: is_joined_space tests for the
  // entry, and an empty set marks a top-level space.
  for (const std::string& id : joined) parents_of_space_[id];
  joined_ids_.assign(joined.begin(), joined.end());

  auto link = [&](const std::string& parent, const std::string& child) {
    if (parent == child || !joined.count(parent)) return;
    // The parent is known to be in joined_ids_, which was filled from a sorted set, so the search
    // lands on its exact index.
    const auto index = std::lower_bound(joined_ids_.begin(), joined_ids_.end(), parent) - joined_ids_.begin();
    parents_.emplace_back(child, static_cast<std::uint32_t>(index));
    if (joined.count(child)) parents_of_space_[child].insert(parent);
  };
  for (const store::RoomInfo* room : rooms) {
    const store::RoomInfo& r = *room;
    for (const store::SpaceLink& c : r.children)
      if (joined_space(r)) link(r.room_id, c.room_id);
    // A room's own claim of a parent counts too (the parent may not list it).
    if (r.membership == store::Membership::joined || r.membership == store::Membership::invited)
      for (const store::SpaceLink& p : r.parents) link(p.room_id, r.room_id);
  }
  // A link named by both sides is one link.
  std::sort(parents_.begin(), parents_.end());
  parents_.erase(std::unique(parents_.begin(), parents_.end()), parents_.end());
  parents_.shrink_to_fit();

  // Two joined spaces that contain each other both have a parent, so neither is listed here.
  std::vector<std::pair<std::string, SpaceRoom>> top;
  for (const store::RoomInfo* r : rooms)
    if (joined_space(*r) && parents_of_space_[r->room_id].empty()) {
      SpaceRoom s = space_room_from(*r, own_user_id);
      top.emplace_back(roomlist::fold_case(s.name), std::move(s));
    }
  // Equal folded names fall back to the id, so the order does not depend on that of the records.
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.room_id < b.second.room_id;
  });
  for (auto& [key, s] : top) joined_spaces_.push_back(std::move(s));
}

std::set<std::string> SpaceGraph::top_level_parents(std::string_view room_id) const {
  std::set<std::string> out;
  // Marking the room itself as visited keeps a cycle from bringing it back as its own parent.
  std::set<std::string, std::less<>> visited{std::string(room_id)};
  std::deque<std::string> queue;
  auto push_parents = [&](std::string_view id) {
    // All links of one child stand together in the sorted list, so the walk stops at the first
    // other child.
    auto link = std::lower_bound(parents_.begin(), parents_.end(), id,
                                 [](const auto& entry, std::string_view child) { return entry.first < child; });
    for (; link != parents_.end() && link->first == id; ++link)
      if (const std::string& p = joined_ids_[link->second]; visited.insert(p).second) queue.push_back(p);
  };
  push_parents(room_id);
  while (!queue.empty()) {
    std::string space = std::move(queue.front());
    queue.pop_front();
    // A space with no joined parent is a result; any other only leads on to its parents. With deep
    // under sub and sub under top, deep yields top alone.
    auto own = parents_of_space_.find(space);
    if (own == parents_of_space_.end() || own->second.empty())
      out.insert(space);
    else
      push_parents(space);
  }
  return out;
}

}  // namespace matrix::spaces
