#pragma once
// A space's children, a page at a time, from the server's room hierarchy
// (GET /_matrix/client/v1/rooms/{roomId}/hierarchy). Reading a page is pure; the pager carries it.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/spaces/space_graph.hpp"

namespace matrix {
class Client;
}

namespace matrix::spaces {

// The membership the client knows for a room id (nullopt: the client does not know the room).
using MembershipLookup = std::function<std::optional<store::Membership>(std::string_view room_id)>;

struct HierarchyPage {
  std::vector<SpaceRoom> rooms;
  std::optional<std::string> next_batch;
};

// Reads one answer. The space itself is left out (it is what is being listed); a child's via
// servers come from the m.space.child event that names it. Entries that are not objects with a
// room id are skipped.
HierarchyPage parse_hierarchy_page(const nlohmann::json& answer, std::string_view space_id,
                                   const MembershipLookup& membership);

// The children of one space, growing with every page. One page request at a time.
class SpaceRoomList {
 public:
  SpaceRoomList(std::shared_ptr<Client> client, std::string space_id, MembershipLookup membership);

  // Requests the next page and adds its rooms; throws matrix::Error when the request fails. Does
  // nothing once the end is reached.
  boost::asio::awaitable<void> paginate();
  bool is_at_end() const;
  // A copy of the rooms so far.
  std::vector<SpaceRoom> rooms() const;

 private:
  std::shared_ptr<Client> client_;
  std::string space_id_;
  MembershipLookup membership_;
  mutable std::mutex mutex_;
  std::vector<SpaceRoom> rooms_;
  std::optional<std::string> next_batch_;
  bool at_end_ = false;
};

}  // namespace matrix::spaces
