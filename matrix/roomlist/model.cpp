#include "matrix/roomlist/model.hpp"

#include <algorithm>
#include <set>

#include "matrix/roomlist/room_names.hpp"

namespace matrix::roomlist {
namespace {

RoomBatch batch_to(RoomListModel& model, std::vector<std::string> view, const std::set<std::string>& changed,
                   bool all_changed) {
  auto ids = list::diff(model.listed, view, [&](const std::string& id) { return all_changed || changed.count(id) > 0; });
  model.listed = std::move(view);
  return list::map_batch<std::string, Room>(ids, [&](const std::string& id) { return model.rooms.find(id)->second.room; });
}

}  // namespace

SortKeys sort_keys(const store::RoomInfo& room, std::string_view own_user_id) {
  return SortKeys{room.room_id, room.recency, fold_case(display_name(room, own_user_id))};
}

std::vector<std::string> compute_view(const RoomListModel& model) {
  RoomLookup lookup = [&](std::string_view id) -> const store::RoomInfo* {
    auto it = model.rooms.find(id);
    return it == model.rooms.end() ? nullptr : it->second.room.get();
  };
  std::vector<const SortKeys*> passing;
  passing.reserve(model.rooms.size());
  for (const auto& [id, entry] : model.rooms)
    if (!model.filter || model.filter(*entry.room, lookup)) passing.push_back(&entry.keys);
  auto less = [&](const SortKeys* a, const SortKeys* b) { return model.order(*a, *b) < 0; };
  const std::size_t shown = std::min(model.limit, passing.size());
  std::partial_sort(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(shown), passing.end(), less);
  std::vector<std::string> view;
  view.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) view.emplace_back(passing[i]->room_id);
  return view;
}

RoomBatch update(RoomListModel& model, const std::vector<ChangedRoom>& changed) {
  std::set<std::string> ids;
  bool spaces_changed = false;
  for (const ChangedRoom& c : changed) {
    if (!c.room) continue;
    const std::string& id = c.room->room_id;
    if (c.forgotten) {
      if (auto before = model.rooms.find(id); before != model.rooms.end()) {
        if (before->second.room->room_type == "m.space") spaces_changed = true;
        model.rooms.erase(before);
      }
      continue;
    }
    if (c.room->room_type == "m.space") {
      // A space joined, left or relinked changes the spaces of the rooms in it. The reasons miss
      // a membership the client recorded before sync confirmed it (leaving through a command), so
      // the record the list had is compared as well.
      auto before = model.rooms.find(id);
      const bool differs = before != model.rooms.end() &&
                           (before->second.room->membership != c.room->membership ||
                            before->second.room->parents != c.room->parents ||
                            before->second.room->children != c.room->children);
      if (differs || c.reasons.has(sync::RoomChange::membership) || c.reasons.has(sync::RoomChange::spaces))
        spaces_changed = true;
    }
    // Erased first: the key reads the record it belongs to, so it is made anew with the new one.
    if (auto before = model.rooms.find(id); before != model.rooms.end()) model.rooms.erase(before);
    model.rooms.emplace(std::string_view(c.room->room_id), ModelRoom{c.room, sort_keys(*c.room, model.own_user_id)});
    ids.insert(id);
  }
  return batch_to(model, compute_view(model), ids, spaces_changed);
}

RoomBatch refresh(RoomListModel& model) { return batch_to(model, compute_view(model), {}, false); }

}  // namespace matrix::roomlist
