#pragma once
// The room's pinned events ("m.room.pinned_events"): reading the list and pinning or unpinning one
// event. Writes to one room go one at a time, and the written list counts locally as soon as the
// server accepted it, so two quick changes never undo each other.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace matrix {
class Client;
}

namespace matrix::timeline {

// The "pinned" list of a pinned-events state event; none when there is no such state.
std::optional<std::vector<std::string>> pinned_list(const std::optional<nlohmann::json>& state_event);

// The list after pinning (appended at the end, unless already present) or unpinning (its first
// occurrence removed); none when nothing changes. Ids compare byte for byte.
std::optional<std::vector<std::string>> updated_pins(std::vector<std::string> list, const std::string& event_id,
                                                     bool pinned);

// The pinned event ids the synced state holds (empty when it holds none). No request.
boost::asio::awaitable<std::vector<std::string>> pinned_event_ids(std::shared_ptr<Client> client, std::string room_id);

// Pins or unpins `event_id` in the room; nothing is sent when the list would not change. Without
// a synced list the state is fetched from the server (none there counts as empty).
boost::asio::awaitable<void> set_pinned(std::shared_ptr<Client> client, std::string room_id, std::string event_id,
                                        bool pinned);

}  // namespace matrix::timeline
