#pragma once
// The pure core of a live room list: every known room with its sort keys, a filter, an order and
// a paged view (the first `limit` rooms). `update` takes changed rooms in and returns the batch
// that turns the view the subscriber holds into the new one; nothing here waits or does I/O.
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "matrix/core/list_change.hpp"
#include "matrix/roomlist/filters.hpp"
#include "matrix/roomlist/sorters.hpp"
#include "matrix/store/state_store.hpp"
#include "matrix/sync/room_cache.hpp"

namespace matrix::roomlist {

// One room as a list hands it out: the record as it was when the change was made.
using Room = std::shared_ptr<const store::RoomInfo>;
using RoomBatch = list::Batch<Room>;

struct ChangedRoom {
  Room room;
  sync::RoomChanges reasons = sync::RoomChanges::all();
  bool forgotten = false;  // the client no longer knows the room (`room` holds its id only)
};

// A room the model knows: the record as handed in, and its sort keys.
struct ModelRoom {
  Room room;
  SortKeys keys;
};

struct RoomListModel {
  std::string own_user_id;
  Filter filter;  // none: every room
  Comparator order = activity_then_name();
  std::size_t limit = std::numeric_limits<std::size_t>::max();

  // Every known room, keyed by the id in its own record; a changed room's entry is replaced as a
  // whole, so neither the key nor the sort keys keep a copy of the id.
  std::map<std::string_view, ModelRoom, std::less<>> rooms;
  std::vector<std::string> listed;  // the view as the last batch left it
};

SortKeys sort_keys(const store::RoomInfo& room, std::string_view own_user_id);

// The view as the model's filter, order and limit make it now.
std::vector<std::string> compute_view(const RoomListModel& model);

// Takes the changed rooms into the model and returns the batch from the old view to the new
// one. A listed room whose record changed is brought again (a `set`, or its move); a forgotten
// room leaves the model; a change to a joined space brings every listed room again, as the spaces
// rooms belong to may differ.
RoomBatch update(RoomListModel& model, const std::vector<ChangedRoom>& changed);

// The batch after the filter, order or limit changed (no room did).
RoomBatch refresh(RoomListModel& model);

}  // namespace matrix::roomlist
