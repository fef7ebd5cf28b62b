#pragma once
// The live room lists of a session. Every stream of a list subscribes to sync's changes, keeps its
// own model (filter, order, paged view) and turns each applied response into a change batch with
// `update`, reading the changed rooms from the room cache. A stream's first batch comes from the
// cache alone, so a restored start shows its rooms before the first answer from the server.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/roomlist/model.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/broadcast.hpp"

namespace matrix::roomlist {

inline constexpr std::string_view all_rooms_name = "all_rooms";

// The model a stream and its controller share.
struct StreamState {
  std::mutex mutex;
  RoomListModel model;
  bool view_stale = false;  // the filter or page changed since the last batch
};

// Changes what a stream shows; the stream's next batch follows.
class RoomListController {
 public:
  explicit RoomListController(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  void set_filter(Filter filter);
  void set_page_size(std::size_t size);

 private:
  std::shared_ptr<StreamState> state_;
};

// The rooms one response (or local change) changed, as the list hands them out; one the cache no
// longer holds was forgotten. New notification rules can change every room's mode, so then every
// room is brought again.
std::vector<ChangedRoom> changed_rooms(const sync::SyncChanges& changes, const sync::RoomCache& cache);

class RoomListStream {
 public:
  RoomListStream(std::shared_ptr<StreamState> state, runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>> changes,
                 std::weak_ptr<sync::RoomCache> cache);

  // The next non-empty batch; the first one (possibly empty) brings the rooms the cache holds.
  // Nullopt once sync is gone.
  boost::asio::awaitable<std::optional<RoomBatch>> next();

 private:
  // Every room of the cache as a change (the start, or catching up after falling behind).
  std::optional<RoomBatch> reload();

  std::shared_ptr<StreamState> state_;
  runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>> changes_;
  std::weak_ptr<sync::RoomCache> cache_;
  bool started_ = false;
};

class RoomList {
 public:
  explicit RoomList(std::shared_ptr<sync::SyncService> sync) : sync_(std::move(sync)) {}
  // The list's changes seen through a view of its first `page_size` rooms, and the controller of
  // that view. Without a filter every room is shown.
  std::pair<RoomListStream, std::shared_ptr<RoomListController>> entries_with_dynamic_adapters(std::size_t page_size);

 private:
  std::shared_ptr<sync::SyncService> sync_;
};

class RoomListService {
 public:
  explicit RoomListService(std::shared_ptr<sync::SyncService> sync) : sync_(std::move(sync)) {}

  // The list of that name: "all_rooms" is the only one; nullptr for any other.
  std::shared_ptr<RoomList> list(std::string_view name) const;

  const std::shared_ptr<sync::RoomCache>& room_cache() const { return sync_->room_cache(); }
  const std::string& own_user_id() const { return sync_->own_user_id(); }

 private:
  std::shared_ptr<sync::SyncService> sync_;
};

}  // namespace matrix::roomlist
