#pragma once
// The user's spaces: the joined spaces as a live list, the top-level spaces above a room, a
// space's children from the server, and adding a room to a space. The graph is built from the room
// cache whenever the cache has changed since it was last built, so every answer reflects the rooms
// as sync last wrote them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matrix/core/list_change.hpp"
#include "matrix/spaces/hierarchy.hpp"
#include "matrix/spaces/space_graph.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/broadcast.hpp"

namespace matrix {
class Client;
}

namespace matrix::spaces {

using SpaceBatch = list::Batch<SpaceRoom>;

class SpaceService;

// The changes of the joined spaces after a copy of them. Ends when sync is gone.
class JoinedSpacesSubscription {
 public:
  JoinedSpacesSubscription(std::weak_ptr<const SpaceService> service,
                           runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>> changes,
                           std::vector<SpaceRoom> seen)
      : service_(std::move(service)), changes_(std::move(changes)), seen_(std::move(seen)) {}

  // The next non-empty batch; nullopt once the list is gone.
  boost::asio::awaitable<std::optional<SpaceBatch>> next();

 private:
  std::weak_ptr<const SpaceService> service_;
  runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>> changes_;
  std::vector<SpaceRoom> seen_;  // the list as the subscriber holds it
};

// Waits until `ready()` holds, asking again after each sync response, for at most `limit`;
// returns its last answer.
boost::asio::awaitable<bool> wait_for_sync(sync::SyncService& sync, std::function<bool()> ready,
                                           std::chrono::milliseconds limit);

// The batch from one joined-spaces list to the next: a space whose record changed is replaced.
SpaceBatch joined_spaces_batch(const std::vector<SpaceRoom>& before, const std::vector<SpaceRoom>& after);

class SpaceService : public std::enable_shared_from_this<SpaceService> {
 public:
  static std::shared_ptr<SpaceService> create(std::shared_ptr<Client> client, std::shared_ptr<sync::SyncService> sync);

  // A copy of the joined spaces and the changes after it; no change falls between the two.
  std::pair<std::vector<SpaceRoom>, JoinedSpacesSubscription> subscribe_to_joined_spaces() const;
  std::vector<SpaceRoom> joined_spaces() const;

  // The top-level joined spaces that contain the room, directly or through subspaces.
  std::set<std::string> top_level_parents(std::string_view room_id) const;

  // A new list of the space's children (empty until paginated). A space the client does not know
  // is no error: the server is asked all the same.
  std::shared_ptr<SpaceRoomList> space_room_list(std::string space_id) const;

  // Links `child_id` into `space_id`: the m.space.child event in the space, then, when the user may
  // send it, the m.space.parent event in the child. Throws matrix::Error at the first failure.
  boost::asio::awaitable<void> add_child_to_space(std::string child_id, std::string space_id);

 private:
  SpaceService(std::shared_ptr<Client> client, std::shared_ptr<sync::SyncService> sync)
      : client_(std::move(client)), sync_(std::move(sync)) {}
  // The graph of the cache as it is now (rebuilt under the lock when the cache changed).
  void with_graph(const std::function<void(const SpaceGraph&)>& f) const;

  std::shared_ptr<Client> client_;
  std::shared_ptr<sync::SyncService> sync_;
  mutable std::mutex mutex_;
  mutable SpaceGraph graph_;
  mutable std::optional<std::uint64_t> graph_version_;
};

}  // namespace matrix::spaces
