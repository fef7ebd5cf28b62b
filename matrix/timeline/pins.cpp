/*
 * Reads and changes a room's pinned event list, which is one state event replaced as a whole on
 * each write. A change takes the room's lock, reads the list from the store or else from the
 * server, computes the new list, sends it and then writes it back to the store. The lock objects
 * live in an extension of the client, so callers using the same client share them.
 */
#include "matrix/timeline/pins.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace matrix::timeline {

using nlohmann::json;

namespace {

constexpr const char* kPinnedType = "m.room.pinned_events";

// One write per room at a time, for the whole client.
struct PinWrites {
  // Guards only the map lookup; the room's own AsyncMutex is the one held across awaits.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> rooms;

  std::shared_ptr<runtime::AsyncMutex> room(const std::string& room_id) {
    std::lock_guard lock(mutex);
    auto& m = rooms[room_id];
    if (!m) m = std::make_shared<runtime::AsyncMutex>();
    return m;
  }
};

std::shared_ptr<PinWrites> pin_writes(Client& client) {
  // Makes the lookup and the creation one step. Otherwise two first callers could each create a
  // PinWrites and then lock different mutexes for the same room.
  static std::mutex creating;
  std::lock_guard guard(creating);
  auto writes = client.extension<PinWrites>();
  if (!writes) {
    writes = std::make_shared<PinWrites>();
    client.set_extension(writes);
  }
  return writes;
}

std::shared_ptr<store::StateStore> state_store(const Client& client) {
  auto stores = client.extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  return stores->state;
}

}  // namespace

std::optional<std::vector<std::string>> pinned_list(const std::optional<json>& state_event) {
  if (!state_event) return std::nullopt;
  // Accepts a whole event, as the store holds it, or the bare content, as the server's state
  // endpoint returns it.
  const json* content = state_event->contains("content") ? &(*state_event)["content"] : &*state_event;
  auto it = content->find("pinned");
  // An unreadable list is nullopt, distinct from an empty one: set_pinned then asks the server
  // instead of starting from nothing.
  if (it == content->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& id : *it)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

// Returns nullopt when nothing would change. From [$a, $b], unpinning $a gives [$b], while pinning
// $a again gives nullopt; new pins go to the end.
std::optional<std::vector<std::string>> updated_pins(std::vector<std::string> list, const std::string& event_id,
                                                     bool pinned) {
  auto it = std::find(list.begin(), list.end(), event_id);
  if (pinned) {
    if (it != list.end()) return std::nullopt;
    list.push_back(event_id);
  } else {
    if (it == list.end()) return std::nullopt;
    list.erase(it);
  }
  return list;
}

boost::asio::awaitable<std::vector<std::string>> pinned_event_ids(std::shared_ptr<Client> client, std::string room_id) {
  auto state = state_store(*client);
  auto event = co_await runtime::blocking([&] { return state->state_event(room_id, kPinnedType, ""); });
  co_return pinned_list(event).value_or(std::vector<std::string>{});
}

boost::asio::awaitable<void> set_pinned(std::shared_ptr<Client> client, std::string room_id, std::string event_id,
                                        bool pinned) {
  auto state = state_store(*client);
  auto lock_of_room = pin_writes(*client)->room(room_id);
  // Held until the coroutine ends, covering read, send and store write. Without it two changes
  // could start from the same list, and the later write would drop the earlier pin.
  auto guard = co_await lock_of_room->lock();

  auto list = pinned_list(co_await runtime::blocking([&] { return state->state_event(room_id, kPinnedType, ""); }));
  if (!list) {
    core::ApiRequest fetch;
    fetch.path = {"_matrix", "client", "v3", "rooms", room_id, "state", kPinnedType, ""};
    try {
      list = pinned_list(co_await client->request(std::move(fetch))).value_or(std::vector<std::string>{});
    } catch (const Error& e) {
      // A 404 means the room has no such state yet, so the list starts empty. Other errors must
      // propagate, or a failed read would pass for an empty list and the write below would erase
      // the existing pins.
      if (!(e.is_server() && e.status() == 404)) throw;
      list = std::vector<std::string>{};
    }
  }
  auto next = updated_pins(std::move(*list), event_id, pinned);
  if (!next) co_return;

  core::ApiRequest put;
  put.method = core::Method::put;
  put.path = {"_matrix", "client", "v3", "rooms", room_id, "state", kPinnedType, ""};
  put.body = json{{"pinned", *next}};
  // If this throws, the store keeps its old list.
  auto answer = co_await client->request(std::move(put));
  // The server took it: the next change starts from this list, not from a sync that is late.
  json event = {{"type", kPinnedType}, {"state_key", ""}, {"content", {{"pinned", *next}}}};
  if (auto id = answer.find("event_id"); id != answer.end()) event["event_id"] = *id;
  if (auto user = client->user_id()) event["sender"] = user->str();
  co_await runtime::blocking([&] { state->put_state_event(room_id, event); });
}

}  // namespace matrix::timeline
