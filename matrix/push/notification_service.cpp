#include "matrix/push/notification_service.hpp"

#include <exception>
#include <set>

#include "matrix/client.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/unread.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

// Aborts the handler tasks still running when the delivery itself is aborted.
struct AbortOnExit {
  std::vector<runtime::TaskHandle>& tasks;
  ~AbortOnExit() {
    for (auto& t : tasks) t.abort();
  }
};

// The state the evaluation and the handlers read, from the store: power levels and the member
// events of the signed-in user and of every sender. Blocking.
room::RoomState read_state(const store::StateStore& state, const std::string& room_id, const std::string& own_user_id,
                           const std::vector<json>& events) {
  std::set<std::string> users{own_user_id};
  for (const json& e : events)
    if (const std::string* sender = room::string_field(&e, "sender")) users.insert(*sender);
  room::RoomState out;
  if (auto levels = state.state_event(room_id, "m.room.power_levels", "")) out.put(std::move(*levels));
  for (const std::string& user : users)
    if (auto member = state.state_event(room_id, "m.room.member", user)) out.put(std::move(*member));
  return out;
}

boost::asio::awaitable<void> deliver_response(std::shared_ptr<Client> client, const sync::SyncChanges& changes) {
  auto handlers = client->extension<NotificationHandlers>();
  auto sync = client->extension<sync::SyncService>();
  auto stores = client->extension<store::AccountStores>();
  if (!handlers || !sync || !stores || changes.timeline.empty()) co_return;
  const std::vector<NotificationHandler> called = handlers->all();
  if (called.empty()) co_return;
  const std::string own = sync->own_user_id();
  auto encryption = client->extension<crypto::Encryption>();
  const Ruleset rules = ruleset_from_account_data(sync->room_cache()->account_data(sync::push_rules_type), own);

  std::vector<runtime::TaskHandle> running;
  AbortOnExit abort_on_exit{running};
  for (const auto& [room_id, new_events] : changes.timeline) {
    if (changes.initial_rooms.contains(room_id)) continue;
    auto info = sync->room_cache()->room(room_id);
    if (!info || info->membership != store::Membership::joined) continue;

    std::vector<json> events = new_events;
    if (encryption)
      for (json& e : events) {
        const std::string* type = room::string_field(&e, "type");
        if (!type || *type != "m.room.encrypted") continue;
        try {
          auto clear = co_await encryption->decrypt_room_event(room_id, e);
          e = std::move(clear.event);
        } catch (const std::exception&) {
          // Stays encrypted: the rules see it as such and the handlers tell it apart.
        }
      }

    store::StateStore* state_store = stores->state.get();
    const std::string* room_ref = &room_id;  // clang 14 cannot capture a structured binding
    room::RoomState state =
        co_await runtime::blocking([&] { return read_state(*state_store, *room_ref, own, events); });
    const room::PowerLevels levels = room::power_levels(state);
    const PushContext context = room::push_context(state, *info, own, levels);
    std::vector<Notification> notifications = notifying_events(events, rules, context);
    if (notifications.empty()) continue;

    const NotificationRoom room{room_id, own, *info, std::move(state)};
    for (const Notification& n : notifications)
      for (const NotificationHandler& handler : called)
        running.push_back(runtime::spawn([handler, n, room, client]() { return handler(n, room, client); }));
  }
  for (auto& task : running) co_await task.join();
}

}  // namespace

NotificationHandlers::Id NotificationHandlers::add(NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  const Id id = next_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void NotificationHandlers::remove(Id id) {
  std::lock_guard lock(mutex_);
  handlers_.erase(id);
}

std::vector<NotificationHandler> NotificationHandlers::all() const {
  std::lock_guard lock(mutex_);
  std::vector<NotificationHandler> out;
  out.reserve(handlers_.size());
  for (const auto& [id, handler] : handlers_) out.push_back(handler);
  return out;
}

NotificationHandlers::Id register_notification_handler(Client& client, NotificationHandler handler) {
  return client.extension_or_make<NotificationHandlers>()->add(std::move(handler));
}

void remove_notification_handler(Client& client, NotificationHandlers::Id id) {
  if (auto handlers = client.extension<NotificationHandlers>()) handlers->remove(id);
}

boost::asio::awaitable<void> deliver_notifications(std::weak_ptr<Client> weak_client, SyncChangesSubscriber changes) {
  for (;;) {
    auto received = co_await changes.next();
    if (received.status == runtime::StreamStatus::closed) co_return;
    if (received.status != runtime::StreamStatus::item || !received.value || !*received.value) continue;
    auto client = weak_client.lock();
    if (!client) co_return;
    co_await deliver_response(std::move(client), **received.value);
  }
}

}  // namespace matrix::push
