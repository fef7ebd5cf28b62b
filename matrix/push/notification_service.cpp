#include "matrix/push/notification_service.hpp"

#include <exception>
#include <map>
#include <set>

#include "matrix/client.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/push/delivery_ledger.hpp"
#include "matrix/room/power_levels.hpp"
#include "matrix/room/unread.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace matrix::push {
namespace {

using nlohmann::json;

constexpr std::string_view kLog = "matrix::push";
// How many of a room's newest cached events a catch-up reads.
constexpr std::size_t catch_up_window = 50;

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

// The notifying events among `events` of a joined room, handed to every handler (tasks added to
// `running`).
boost::asio::awaitable<void> notify_room(const std::shared_ptr<Client>& client, const Ruleset& rules,
                                         const std::vector<NotificationHandler>& handlers, const std::string& room_id,
                                         const store::RoomInfo& info, std::vector<json> events,
                                         std::vector<runtime::TaskHandle>& running, std::vector<std::string>& notified) {
  auto sync = client->extension<sync::SyncService>();
  auto stores = client->extension<store::AccountStores>();
  if (!sync || !stores) co_return;
  const std::string own = sync->own_user_id();
  if (auto encryption = client->extension<crypto::Encryption>())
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
  room::RoomState state = co_await runtime::blocking([&] { return read_state(*state_store, room_id, own, events); });
  const room::PowerLevels levels = room::power_levels(state);
  const PushContext context = room::push_context(state, info, own, levels);
  std::vector<Notification> notifications = notifying_events(events, rules, context);
  if (notifications.empty()) co_return;

  const NotificationRoom room{room_id, own, info, std::move(state)};
  for (const Notification& n : notifications) {
    notified.push_back(n.event.value("event_id", ""));
    for (const NotificationHandler& handler : handlers)
      running.push_back(runtime::spawn([handler, n, room, client]() { return handler(n, room, client); }));
  }
}

// What one room contributes to a delivery: its events to evaluate, given it is joined.
struct RoomEvents {
  std::string room_id;
  std::vector<json> events;
};

// Evaluates the rooms' events, runs the handlers of all notifying ones together and waits for
// them.
boost::asio::awaitable<void> deliver(const std::shared_ptr<Client>& client, std::vector<RoomEvents> rooms) {
  auto handlers = client->extension<NotificationHandlers>();
  auto sync = client->extension<sync::SyncService>();
  if (!handlers || !sync || rooms.empty()) co_return;
  const std::vector<NotificationHandler> called = handlers->all();
  if (called.empty()) co_return;
  const Ruleset rules =
      ruleset_from_account_data(sync->room_cache()->account_data(sync::push_rules_type), sync->own_user_id());

  std::vector<runtime::TaskHandle> running;
  AbortOnExit abort_on_exit{running};
  std::vector<std::string> notified;
  for (RoomEvents& r : rooms) {
    auto info = sync->room_cache()->room(r.room_id);
    if (!info || info->membership != store::Membership::joined) continue;
    co_await notify_room(client, rules, called, r.room_id, *info, std::move(r.events), running, notified);
  }
  for (auto& task : running) co_await task.join();
  for (const std::string& id : notified) VLOG_DEBUG(kLog, "notification handlers done for {}", id);
}

// The new events of a response's rooms, except those of rooms the server sent afresh.
std::vector<RoomEvents> response_events(DeliveryLedger& ledger, const sync::SyncChanges& changes) {
  std::vector<RoomEvents> out;
  for (const auto& [room_id, new_events] : changes.timeline) {
    // Noted even where nothing is evaluated, so that a later catch-up starts after them.
    std::vector<const json*> taken = ledger.take_new(room_id, new_events);
    if (taken.empty() || changes.initial_rooms.contains(room_id)) continue;
    RoomEvents& room = out.emplace_back(RoomEvents{room_id, {}});
    room.events.reserve(taken.size());
    for (const json* e : taken) room.events.push_back(*e);
  }
  return out;
}

// After the stream dropped responses: what the rooms with notifying events since the read
// position got that the delivery still owes (see DeliveryLedger::owed), from the event cache.
// Blocking.
std::vector<RoomEvents> missed_events(DeliveryLedger& ledger, const sync::RoomCache& cache,
                                      const store::EventCacheStore& event_cache) {
  std::vector<std::string> candidates;
  cache.for_each([&](const store::RoomInfo& r) {
    if (r.membership == store::Membership::joined && r.notification_count > 0) candidates.push_back(r.room_id);
  });
  std::map<std::string, std::vector<store::TimelineEntry>> newest;
  for (const std::string& room_id : candidates) newest.emplace(room_id, event_cache.latest(room_id, catch_up_window));
  std::vector<RoomEvents> out;
  for (auto& [room_id, events] : ledger.owed(newest)) out.push_back({room_id, std::move(events)});
  return out;
}

// The delivery's loop over sync's changes (see deliver_notifications).
boost::asio::awaitable<void> run_delivery(std::weak_ptr<Client> weak_client, SyncChangesSubscriber changes,
                                          DeliveryLedger ledger) {
  for (;;) {
    auto received = co_await changes.next();
    if (received.status == runtime::StreamStatus::closed) co_return;
    auto client = weak_client.lock();
    if (!client) co_return;
    if (received.status == runtime::StreamStatus::lagged) {
      auto sync = client->extension<sync::SyncService>();
      auto stores = client->extension<store::AccountStores>();
      if (!sync || !stores || !stores->event_cache) continue;
      VLOG_INFO(kLog, "notifications fell behind sync; catching up from the event cache");
      std::shared_ptr<sync::RoomCache> cache = sync->room_cache();
      store::EventCacheStore* event_cache = stores->event_cache.get();
      std::vector<RoomEvents> missed;
      try {
        missed = co_await runtime::blocking([&] { return missed_events(ledger, *cache, *event_cache); });
      } catch (const store::StoreError& e) {
        VLOG_WARN(kLog, "the events missed while behind could not be read: {}", e.what());
      }
      co_await deliver(client, std::move(missed));
      continue;
    }
    if (received.status != runtime::StreamStatus::item || !received.value || !*received.value) continue;
    co_await deliver(client, response_events(ledger, **received.value));
  }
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
  // Taken now, not when the task first runs: what the rooms held when the subscription was taken
  // is history, and a catch-up never starts before it.
  std::shared_ptr<sync::SyncService> sync;
  if (auto client = weak_client.lock()) sync = client->extension<sync::SyncService>();
  DeliveryLedger ledger(sync ? sync->own_user_id() : std::string());
  if (sync)
    sync->room_cache()->for_each([&](const store::RoomInfo& r) {
      if (r.latest_event)
        ledger.start_room(r.room_id, r.latest_event->event_id, r.latest_event->ts);
      else
        ledger.start_room(r.room_id, std::nullopt);
    });
  return run_delivery(std::move(weak_client), std::move(changes), std::move(ledger));
}

}  // namespace matrix::push
