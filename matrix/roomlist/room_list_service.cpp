/*
 * Turns applied sync responses into batches for a subscriber. A response names the changed rooms,
 * changed_rooms fetches their records from the cache, and update folds them into the stream's
 * model and yields the difference. The controller shares that model under one mutex and only marks
 * the view stale; the stream recomputes it inside next.
 */
#include "matrix/roomlist/room_list_service.hpp"

#include <algorithm>

namespace matrix::roomlist {

void RoomListController::set_filter(Filter filter) {
  std::lock_guard lock(state_->mutex);
  state_->model.filter = std::move(filter);
  state_->view_stale = true;
}

// The limit counts rooms that pass the filter, after sorting: with 5 passing and a size of 3, the
// first 3 are listed.
void RoomListController::set_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->model.limit = size;
  state_->view_stale = true;
}

std::vector<ChangedRoom> changed_rooms(const sync::SyncChanges& changes, const sync::RoomCache& cache) {
  std::vector<ChangedRoom> out;
  const bool rules_changed = std::find(changes.account_data.begin(), changes.account_data.end(),
                                       sync::push_rules_type) != changes.account_data.end();
  if (rules_changed) {
    cache.for_each_shared([&](const Room& r) { out.push_back({r, sync::RoomChange::tags}); });
    return out;
  }
  for (const auto& [room_id, reasons] : changes.room_changes) {
    // The record is read now, so it may already be newer than the response being handled.
    if (auto room = cache.shared_room(room_id)) {
      out.push_back({std::move(room), reasons});
      continue;
    }
    // Every room a change names is cached, unless the client has forgotten it since.
    store::RoomInfo gone;
    // The id is enough: update erases by it and reads the room type from the record the model
    // still holds.
    gone.room_id = room_id;
    out.push_back({std::make_shared<const store::RoomInfo>(std::move(gone)), reasons, true});
  }
  return out;
}

RoomListStream::RoomListStream(std::shared_ptr<StreamState> state,
                               runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>> changes,
                               std::weak_ptr<sync::RoomCache> cache)
    : state_(std::move(state)), changes_(std::move(changes)), cache_(std::move(cache)) {}

std::optional<RoomBatch> RoomListStream::reload() {
  auto cache = cache_.lock();
  if (!cache) return std::nullopt;
  std::vector<ChangedRoom> all;
  cache->for_each_shared([&](const Room& r) { all.push_back({r}); });
  std::lock_guard lock(state_->mutex);
  // update applies the current filter and limit, so a pending refresh is covered too.
  state_->view_stale = false;
  return update(state_->model, all);
}

boost::asio::awaitable<std::optional<RoomBatch>> RoomListStream::next() {
  // The first batch is returned even when empty; later empty ones are skipped and the loop waits
  // on.
  if (!started_) {
    started_ = true;
    co_return reload();
  }
  for (;;) {
    {
      // The inner scope releases the mutex before the co_await, so the controller is not blocked
      // while the stream waits.
      std::lock_guard lock(state_->mutex);
      if (state_->view_stale) {
        state_->view_stale = false;
        if (RoomBatch batch = refresh(state_->model); !batch.empty()) co_return batch;
      }
    }
    runtime::Received<std::shared_ptr<const sync::SyncChanges>> r = co_await changes_.next();
    switch (r.status) {
      case runtime::StreamStatus::item: {
        auto cache = cache_.lock();
        if (!cache) co_return std::nullopt;
        std::vector<ChangedRoom> changed = changed_rooms(**r.value, *cache);
        std::lock_guard lock(state_->mutex);
        state_->view_stale = false;
        if (RoomBatch batch = update(state_->model, changed); !batch.empty()) co_return batch;
        break;
      }
      case runtime::StreamStatus::lagged:
      case runtime::StreamStatus::reset: {
        // Responses were missed: the cache holds what they did.
        auto batch = reload();
        if (!batch) co_return std::nullopt;
        if (!batch->empty()) co_return batch;
        break;
      }
      case runtime::StreamStatus::closed:
        co_return std::nullopt;
    }
  }
}

// Each call makes a new state, so views filter and page independently; a filter set before the
// first next already shapes the first batch.
std::pair<RoomListStream, std::shared_ptr<RoomListController>> RoomList::entries_with_dynamic_adapters(
    std::size_t page_size) {
  auto state = std::make_shared<StreamState>();
  state->model.own_user_id = sync_->own_user_id();
  state->model.limit = page_size;
  // Subscribed before the first batch reads the cache: a response applied in between is taken in
  // twice, which brings the same records again and changes nothing.
  RoomListStream stream(state, sync_->subscribe(), sync_->room_cache());
  return {std::move(stream), std::make_shared<RoomListController>(state)};
}

std::shared_ptr<RoomList> RoomListService::list(std::string_view name) const {
  if (name != all_rooms_name) return nullptr;
  return std::make_shared<RoomList>(sync_);
}

}  // namespace matrix::roomlist
