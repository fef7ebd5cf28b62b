#pragma once
// The client's notification handlers, and the task that calls them while sync runs. For every
// response it looks at the rooms' new timeline events (not those of a room the server sent afresh,
// which are history rather than news), decrypts what it can, asks the push rules which of them
// notify (matrix/push/notifications.hpp) and calls every registered handler for each of those.
// The handlers of one response run together, and all of them finish before the next response is
// looked at.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "matrix/push/notifications.hpp"
#include "matrix/room/state.hpp"
#include "matrix/store/state_store.hpp"
#include "runtime/broadcast.hpp"

namespace matrix {
class Client;
namespace sync {
struct SyncChanges;
}
}  // namespace matrix

namespace matrix::push {

// The room a notification belongs to, as it stood when the event was evaluated.
struct NotificationRoom {
  std::string room_id;
  std::string own_user_id;
  store::RoomInfo info;
  // The part of the room's state the evaluation read: its power levels and the member events of
  // the signed-in user and of the events' senders.
  room::RoomState state;
};

using NotificationHandler = std::function<boost::asio::awaitable<void>(Notification notification, NotificationRoom room,
                                                                       std::shared_ptr<Client> client)>;

// The handlers registered on one client (kept in its extensions).
class NotificationHandlers {
 public:
  using Id = std::uint64_t;
  Id add(NotificationHandler handler);
  void remove(Id id);
  std::vector<NotificationHandler> all() const;

 private:
  mutable std::mutex mutex_;
  Id next_ = 1;
  std::map<Id, NotificationHandler> handlers_;
};

NotificationHandlers::Id register_notification_handler(Client& client, NotificationHandler handler);
void remove_notification_handler(Client& client, NotificationHandlers::Id id);

using SyncChangesSubscriber = runtime::Subscriber<std::shared_ptr<const sync::SyncChanges>>;

// Calls the client's handlers for the notifying events of every response `changes` brings (a
// subscription to the client's sync, taken before sync starts so that nothing is missed). Ends
// when the subscription closes or the client is gone. When this task falls behind and the stream
// drops responses, the events they brought are read back from the event cache (the newest of each
// room with notifying events since its read position) and evaluated all the same, each once;
// what the rooms held when this was called counts as history, and so does what a room first seen
// while behind held before the user joined it or before the delivery fell behind.
boost::asio::awaitable<void> deliver_notifications(std::weak_ptr<Client> client, SyncChangesSubscriber changes);

}  // namespace matrix::push
