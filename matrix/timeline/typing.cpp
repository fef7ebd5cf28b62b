/*
 * Cuts the user's own typing notices down to those that change what a room sees, and passes on who
 * else is typing there. A notice passes the membership check, then the client's one TypingRecord,
 * then becomes a request. In the other direction, a background task takes the rooms a sync update
 * names, reads their lists from the state store and sends each to that room's stream.
 */
#include "matrix/timeline/typing.hpp"

#include "matrix/client.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"

namespace matrix::timeline {

bool TypingRecord::needs_request(const std::string& room_id, bool typing, Clock::time_point now) const {
  std::shared_lock lock(mutex_);
  auto it = last_typing_.find(room_id);
  // Without an entry no notice is showing, so a stop has nothing to end.
  if (it == last_typing_.end()) return typing;
  const auto age = now - it->second;
  // Past 3 s a repeat renews the notice, while a stop matters only until the notice runs out at 4
  // s: at 3500 ms a stop is sent, at 5000 ms it is not.
  if (age > renew_after) return typing || age <= notice_timeout;
  return !typing;
}

void TypingRecord::sent(const std::string& room_id, bool typing, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  if (typing) last_typing_[room_id] = now;
  else last_typing_.erase(room_id);
}

boost::asio::awaitable<void> send_typing_notice(std::shared_ptr<Client> client, std::string room_id, bool typing) {
  auto user = client->user_id();
  if (!user) throw Error(Error::Kind::state, "not signed in");
  auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state) throw Error(Error::Kind::state, "the client has no stores");
  auto room = co_await runtime::blocking([&] { return stores->state->room(room_id); });
  // A room the store does not know counts as left and is refused below.
  const auto membership = room ? room->membership : store::Membership::left;
  if (membership != store::Membership::joined)
    throw Error(Error::Kind::state,
                std::string("wrong room state: expected Joined, got ") + store::to_string(membership));

  std::shared_ptr<TypingRecord> record;
  {
    // Without this lock two first calls could each create a record, and one would miss the notice
    // the other noted.
    static std::mutex creating;
    std::lock_guard guard(creating);
    record = client->extension<TypingRecord>();
    if (!record) {
      record = std::make_shared<TypingRecord>();
      client->set_extension(record);
    }
  }
  const auto now = TypingRecord::Clock::now();
  if (!record->needs_request(room_id, typing, now)) co_return;
  // Noted before the request, so a repeat made while it is in flight already finds the entry and
  // is skipped.
  record->sent(room_id, typing, now);
  core::ApiRequest request;
  request.method = core::Method::put;
  request.path = {"_matrix", "client", "v3", "rooms", room_id, "typing", user->str()};
  request.body = typing ? nlohmann::json{{"typing", true}, {"timeout", TypingRecord::notice_timeout.count()}}
                        : nlohmann::json{{"typing", false}};
  co_await client->request(std::move(request));
}

std::shared_ptr<TypingUsers> TypingUsers::for_client(const std::shared_ptr<Client>& client) {
  // One instance per client, however many views open at once.
  static std::mutex creating;
  std::lock_guard guard(creating);
  if (auto existing = client->extension<TypingUsers>()) return existing;
  auto user = client->user_id();
  if (!user) throw Error(Error::Kind::state, "not signed in");
  std::shared_ptr<TypingUsers> users(new TypingUsers(client, user->str()));
  if (auto sync = client->extension<sync::SyncService>()) {
    // The object owns this task, so the task holds it weakly: a strong capture would keep it
    // alive, and the destructor that aborts the task would never run.
    std::weak_ptr<TypingUsers> weak = users;
    users->follow_task_ = runtime::spawn([weak, sub = sync->subscribe()]() mutable -> boost::asio::awaitable<void> {
      for (;;) {
        auto received = co_await sub.next();
        if (received.status == runtime::StreamStatus::closed) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        std::vector<std::string> rooms;
        if (received.status == runtime::StreamStatus::item && received.value) {
          rooms.assign((*received.value)->typing.begin(), (*received.value)->typing.end());
        } else {
          // Fell behind: every followed room's current list.
          std::lock_guard lock(self->mutex_);
          // Only the names are copied here: publish() locks mutex_ itself, so calling it under
          // this lock would deadlock.
          for (const auto& [room, stream] : self->streams_) rooms.push_back(room);
        }
        for (const auto& room : rooms) self->publish(room);
      }
    });
  }
  client->set_extension(users);
  return users;
}

TypingUsers::~TypingUsers() { follow_task_.abort(); }

std::vector<std::string> TypingUsers::current(const std::string& room_id) const {
  auto client = client_.lock();
  if (!client) return {};
  auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state) return {};
  auto users = stores->state->typing(room_id);
  std::erase(users, own_user_id_);
  return users;
}

void TypingUsers::publish(const std::string& room_id) {
  auto list = std::make_shared<const std::vector<std::string>>(current(room_id));
  std::lock_guard lock(mutex_);
  auto it = streams_.find(room_id);
  if (it != streams_.end()) it->second->send(list);
}

runtime::Subscriber<TypingList> TypingUsers::subscribe(const std::string& room_id) {
  std::lock_guard lock(mutex_);
  auto& stream = streams_[room_id];
  // No reset function is given, as each item is the whole list: with 16 unread, the next send
  // clears the queue, and the reader gets lagged and then that newest list.
  if (!stream) stream = std::make_unique<runtime::Broadcast<TypingList>>(stream_capacity);
  return stream->subscribe();
}

}  // namespace matrix::timeline
