#pragma once

// Room records for the space tests: spaces with their children, rooms with the parents they
// claim, and the ids of an answer's spaces.

#include <string>
#include <utility>
#include <vector>

#include "matrix/spaces/space_graph.hpp"
#include "matrix/store/state_store.hpp"

namespace matrix::testing {

inline store::RoomInfo space(std::string id, std::string name, std::vector<std::string> children = {},
                             store::Membership m = store::Membership::joined) {
  store::RoomInfo r;
  r.room_id = std::move(id);
  r.name = std::move(name);
  r.room_type = "m.space";
  r.membership = m;
  for (auto& c : children) r.children.push_back({std::move(c), {"x"}, {}});
  return r;
}

inline store::RoomInfo room(std::string id, std::vector<std::string> parents = {}) {
  store::RoomInfo r;
  r.room_id = std::move(id);
  for (auto& p : parents) r.parents.push_back({std::move(p), {"x"}, {}});
  return r;
}

inline std::vector<std::string> ids(const std::vector<spaces::SpaceRoom>& spaces) {
  std::vector<std::string> out;
  for (const auto& s : spaces) out.push_back(s.room_id);
  return out;
}

}  // namespace matrix::testing
