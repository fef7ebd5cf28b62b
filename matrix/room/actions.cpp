#include "matrix/room/actions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <set>

#include "matrix/account/direct_chats.hpp"
#include "matrix/client.hpp"
#include "matrix/core/json.hpp"
#include "matrix/room/properties.hpp"
#include "matrix/room/requests.hpp"
#include "matrix/room/state.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::room {
namespace {

namespace net = boost::asio;
using nlohmann::json;
using store::Membership;
constexpr std::string_view kLog = "matrix::room";
constexpr int max_parallel_leaves = 5;

std::shared_ptr<store::StateStore> state_store(const Client& client) {
  auto stores = client.extension<store::AccountStores>();
  if (!stores) throw Error(Error::Kind::state, "the client has no stores");
  return stores->state;
}

// The in-memory room records of the client's sync, when it syncs.
std::shared_ptr<sync::RoomCache> room_cache(const Client& client) {
  auto sync = client.extension<sync::SyncService>();
  return sync ? sync->room_cache() : nullptr;
}

// Records a membership the server confirmed, so the next lookup and the room lists see it before
// sync brings it (which, for a room forgotten meanwhile, it may never do).
net::awaitable<void> record_membership(std::shared_ptr<Client> client, std::string room_id, Membership m) {
  co_await sync::record_local(client, std::move(room_id), [m](store::RoomInfo& info, store::StateStore&) {
    info.membership = m;
  });
}

net::awaitable<void> forget_known(std::shared_ptr<Client> client, std::string room_id) {
  co_await forget_room(*client, room_id);
  try {
    co_await account::remove_direct_room(client, room_id);
  } catch (const std::exception& e) {
    VLOG_WARN(kLog, "forgotten room {} could not be removed from m.direct: {}", room_id, e.what());
  }
  if (auto sync = client->extension<sync::SyncService>()) {
    co_await sync->forget_local(std::move(room_id));
    co_return;
  }
  auto state = state_store(*client);
  co_await runtime::blocking([&] { state->remove_room(room_id); });
}

// A state event of ours the server accepted is the room's state from now on: what reads the room
// next (its details) shows it without waiting for sync to bring it back, which it later does with
// the same event. A failed local write only delays that.
net::awaitable<void> record_own_state(std::shared_ptr<Client> client, std::string room_id, std::string type,
                                      json content, std::string event_id) {
  auto user = client->user_id();
  auto stores = client->extension<store::AccountStores>();
  if (!user || !stores) co_return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const json event{{"type", type},         {"state_key", ""},         {"content", std::move(content)},
                   {"event_id", event_id}, {"sender", user->str()}, {"origin_server_ts", now.count()}};
  auto state = stores->state;
  try {
    co_await runtime::blocking([&] { state->put_state_events(room_id, {&event}); });
  } catch (const std::exception& e) {
    VLOG_WARN(kLog, "{} of {} not kept locally: {}", type, room_id, e.what());
  }
}

// Leaves one room; the error (nullptr on success) is returned, not thrown.
net::awaitable<std::exception_ptr> leave_one(std::shared_ptr<Client> client, store::RoomInfo room) {
  try {
    try {
      co_await leave_room(*client, room.room_id);
    } catch (const Error& e) {
      if (e.errcode() != "M_FORBIDDEN") throw;
      VLOG_INFO(kLog, "the server refused to let us leave {} (M_FORBIDDEN); counted as left", room.room_id);
    }
    co_await record_membership(client, room.room_id, Membership::left);
    if (room.membership == Membership::invited) {
      try {
        co_await forget_known(client, room.room_id);
      } catch (const std::exception& e) {
        VLOG_WARN(kLog, "the declined invitation {} could not be forgotten: {}", room.room_id, e.what());
      }
    }
    co_return nullptr;
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace

net::awaitable<std::optional<store::RoomInfo>> known_room(std::shared_ptr<Client> client, std::string room_id) {
  // A syncing client has every record in memory; the store is read only without sync.
  if (auto cache = room_cache(*client)) co_return cache->room(room_id);
  auto stores = client->extension<store::AccountStores>();
  if (!stores) co_return std::nullopt;
  auto state = stores->state;
  co_return co_await runtime::blocking([&] { return state->room(room_id); });
}

net::awaitable<void> require_joined(const std::shared_ptr<Client>& client, const std::string& room_id) {
  auto room = co_await known_room(client, room_id);
  if (!room) throw Error(Error::Kind::state, "Unknown room");
  if (room->membership != Membership::joined) throw WrongRoomState("Joined", room->membership);
}

net::awaitable<std::vector<store::RoomInfo>> predecessor_chain(std::shared_ptr<Client> client, store::RoomInfo room) {
  auto state = state_store(*client);
  co_return co_await runtime::blocking([&] {
    std::vector<store::RoomInfo> chain{room};
    std::set<std::string> seen{room.room_id};
    for (;;) {
      auto create = state->state_event(chain.back().room_id, "m.room.create", "");
      auto found = create ? predecessor(RoomState(std::vector<json>{*create})) : std::nullopt;
      if (!found || seen.contains(found->room_id)) break;
      auto info = state->room(found->room_id);
      if (!info) {
        VLOG_WARN(kLog, "the room {} replaced {}, which this client does not know", chain.back().room_id,
                  found->room_id);
        break;
      }
      seen.insert(found->room_id);
      chain.push_back(std::move(*info));
    }
    return chain;
  });
}

net::awaitable<void> leave(std::shared_ptr<Client> client, std::string room_id) {
  auto room = co_await known_room(client, room_id);
  if (!room) throw Error(Error::Kind::state, "Unknown room");
  std::vector<store::RoomInfo> selected;
  auto chain = co_await predecessor_chain(client, *room);
  for (auto& r : chain)
    if (r.membership == Membership::joined || r.membership == Membership::invited ||
        r.membership == Membership::knocked)
      selected.push_back(std::move(r));
  if (selected.empty()) co_return;

  // A few workers take the rooms in turn, so at most that many leave requests run at once.
  std::vector<std::exception_ptr> errors(selected.size());
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto worker = [&]() -> net::awaitable<void> {
    for (std::size_t i; (i = next->fetch_add(1)) < selected.size();) errors[i] = co_await leave_one(client, selected[i]);
  };
  using namespace net::experimental::awaitable_operators;
  static_assert(max_parallel_leaves == 5);
  co_await (worker() && worker() && worker() && worker() && worker());

  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!errors[i] || selected[i].room_id == room_id) continue;
    try {
      std::rethrow_exception(errors[i]);
    } catch (const std::exception& e) {
      VLOG_WARN(kLog, "leaving the older room {} failed: {}", selected[i].room_id, e.what());
    }
  }
  if (selected.front().room_id == room_id && errors.front()) std::rethrow_exception(errors.front());
}

net::awaitable<void> forget(std::shared_ptr<Client> client, std::string room_id) {
  auto room = co_await known_room(client, room_id);
  if (!room) throw Error(Error::Kind::state, "Unknown room");
  if (room->membership != Membership::left && room->membership != Membership::banned)
    throw WrongRoomState("Left / Banned", room->membership);
  co_await forget_known(client, room_id);
}

net::awaitable<void> set_name(std::shared_ptr<Client> client, std::string room_id, std::string name) {
  co_await require_joined(client, room_id);
  const std::string type = "m.room.name", state_key;
  const json content{{"name", name}};
  auto event_id = co_await send_state_event(*client, room_id, type, state_key, content);
  co_await record_own_state(client, room_id, type, content, event_id);
}

net::awaitable<void> set_topic(std::shared_ptr<Client> client, std::string room_id, std::string topic) {
  co_await require_joined(client, room_id);
  const std::string type = "m.room.topic", state_key;
  const json content{{"topic", topic}, {"m.topic", {{"m.text", json::array({json{{"body", topic}}})}}}};
  auto event_id = co_await send_state_event(*client, room_id, type, state_key, content);
  co_await record_own_state(client, room_id, type, content, event_id);
}

net::awaitable<bool> is_encrypted(std::shared_ptr<Client> client, std::string room_id) {
  auto room = co_await known_room(client, room_id);
  if (room && room->encrypted) co_return true;
  const std::string type = "m.room.encryption", state_key;
  auto event = co_await fetch_state_event(*client, room_id, type, state_key);
  co_return event.has_value();
}

net::awaitable<void> enable_encryption(std::shared_ptr<Client> client, std::string room_id,
                                       std::chrono::milliseconds wait) {
  if (co_await is_encrypted(client, room_id)) co_return;
  co_await require_joined(client, room_id);

  const std::string type = "m.room.encryption", state_key;
  const json content{{"algorithm", "m.megolm.v1.aes-sha2"}};
  co_await send_state_event(*client, room_id, type, state_key, content);
  // Wait for the first sync response processed after the server accepted the event, at most
  // `wait`; the time limit is no error. Readers that still find the room unencrypted ask the
  // server (is_encrypted), so the room is never taken for unencrypted after this.
  auto sync = client->extension<sync::SyncService>();
  if (!sync) co_return;
  auto processed = sync->subscribe();
  auto next_response = [&processed]() -> net::awaitable<void> {
    for (;;) {
      auto received = co_await processed.next();
      // The client's own changes are no response; anything else (a response, a lag, the end) is.
      if (received.status != runtime::StreamStatus::item || !received.value || !*received.value ||
          !(**received.value).local)
        co_return;
    }
  };
  net::steady_timer timer(co_await net::this_coro::executor, wait);
  using namespace net::experimental::awaitable_operators;
  co_await (next_response() || timer.async_wait(net::use_awaitable));
}

}  // namespace matrix::room
