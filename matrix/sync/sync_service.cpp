/*
 * Keeps an account in step with its homeserver by long-polling sliding sync. The loop in run reads
 * the stored position, sends a request through the transport, gives the response to the encryption
 * handler, applies it to the stores and room cache on a blocking thread, and then publishes the
 * changes. Local edits go through the same cache and stores, and apply_mutex_ keeps them from
 * interleaving with a response. mutex_ guards the state, error text, task, handler and generation
 * number, which start and stop raise so that an older loop can no longer report its state.
 */
#include "matrix/sync/sync_service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "matrix/client.hpp"
#include "matrix/core/error.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::sync {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr const char* log_target = "matrix::sync";

// The weak pointer lets the client be closed while a transport still exists; once locked, the
// client is held until the request ends. The other arguments are taken by value so that the
// coroutine frame owns them.
boost::asio::awaitable<json> client_sync(std::weak_ptr<Client> weak, json body, std::optional<std::string> pos,
                                         std::chrono::milliseconds timeout) {
  auto client = weak.lock();
  if (!client) throw Error(Error::Kind::state, "the client was closed");
  core::ApiRequest req;
  req.method = core::Method::post;
  req.path = {"_matrix", "client", "unstable", "org.matrix.simplified_msc3575", "sync"};
  // The first request has no position and so sends no timeout either; the server is asked to
  // answer without a long wait.
  if (pos) {
    req.query.emplace_back("pos", *pos);
    req.query.emplace_back("timeout", std::to_string(timeout.count()));
  }
  req.body = std::move(body);
  req.timeout = timeout + 30s;  // the server holds the request up to `timeout`
  req.repeat = core::Repeat::always;  // the same position may always be asked again
  co_return co_await client->request(std::move(req));
}

// Only an answer from the server counts, so a network failure is retried and not taken for a
// missing endpoint. run checks for M_UNKNOWN_POS first, so a 404 with that code still restarts the
// list.
bool endpoint_missing(const Error& e) {
  if (!e.is_server()) return false;
  return e.status() == 404 || e.status() == 405 || e.errcode() == "M_UNRECOGNIZED";
}

// These answers stay the same until the user signs in again or gains access, so the loop stops. A
// 429 or a 500 without one of these codes gives false and leads to a pause and a retry.
bool cannot_retry(const Error& e) {
  if (!e.is_server()) return false;
  return e.status() == 401 || e.status() == 403 || e.errcode() == "M_UNKNOWN_TOKEN" ||
         e.errcode() == "M_FORBIDDEN" || e.errcode() == "M_USER_DEACTIVATED";
}

// Cancellation reaches the loop as this asio error. It has to be told apart from network errors,
// or an aborted loop would treat it as a failure and try again.
bool is_abort(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

const char* to_string(SyncState s) {
  switch (s) {
    case SyncState::idle: return "idle";
    case SyncState::running: return "running";
    case SyncState::error: return "error";
    case SyncState::terminated: return "terminated";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new state is not handled.
  return "idle";
}

SyncTransport make_client_sync_transport(const std::shared_ptr<Client>& client) {
  return [weak = std::weak_ptr<Client>(client)](json body, std::optional<std::string> pos,
                                                std::chrono::milliseconds timeout) {
    // This lambda is not a coroutine itself: it moves its parameters into client_sync, whose frame
    // keeps them alive after the lambda has returned.
    return client_sync(weak, std::move(body), std::move(pos), timeout);
  };
}

std::shared_ptr<SyncService> SyncService::create(SyncTransport transport, std::string own_user_id,
                                                 std::shared_ptr<store::StateStore> state,
                                                 std::shared_ptr<store::EventCacheStore> events,
                                                 SyncSettings settings, std::shared_ptr<RoomCache> rooms) {
  // Has to come before the next statement, which moves state away. A caller that passes its own
  // cache shares it with the service.
  if (!rooms) rooms = RoomCache::load(*state);
  return std::shared_ptr<SyncService>(new SyncService(std::move(transport), std::move(own_user_id), std::move(state),
                                                      std::move(events), settings, std::move(rooms)));
}

// Throws a state error if the client has no user or lacks either store, before any service exists.
// No cache is passed on, so create loads one from the state store.
std::shared_ptr<SyncService> SyncService::for_client(const std::shared_ptr<Client>& client, SyncSettings settings) {
  auto user = client->user_id();
  if (!user) throw Error(Error::Kind::state, "not signed in");
  auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state || !stores->event_cache) throw Error(Error::Kind::state, "the client has no stores");
  return create(make_client_sync_transport(client), user->str(), stores->state, stores->event_cache, settings);
}

SyncService::SyncService(SyncTransport transport, std::string own_user_id, std::shared_ptr<store::StateStore> state,
                         std::shared_ptr<store::EventCacheStore> events, SyncSettings settings,
                         std::shared_ptr<RoomCache> rooms)
    : transport_(std::move(transport)),
      own_user_id_(std::move(own_user_id)),
      state_store_(std::move(state)),
      event_store_(std::move(events)),
      room_cache_(std::move(rooms)),
      settings_(settings),
      states_(stream_capacity, [this] {
        // The callback takes mutex_ itself, so code holding mutex_ must not call into states_.
        // set_state keeps to this by locking inside its own callback.
        std::lock_guard lock(mutex_);
        return state_;
      }) {}

// Aborts without waiting; stop is the call that also joins the loop.
SyncService::~SyncService() { task_.abort(); }

SyncState SyncService::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The text is given out only in the error state, and set_state writes state and text together
// under the same lock.
std::optional<std::string> SyncService::error() const {
  std::lock_guard lock(mutex_);
  return state_ == SyncState::error ? error_ : std::nullopt;
}

runtime::Subscriber<std::shared_ptr<const SyncChanges>> SyncService::subscribe() { return changes_.subscribe(); }

runtime::Subscriber<SyncState> SyncService::subscribe_state() { return states_.subscribe(); }

// run copies the handler for each response, so a new one takes effect from the next response and a
// call already under way finishes with the old one.
void SyncService::set_encryption_handler(EncryptionHandler handler) {
  std::lock_guard lock(mutex_);
  encryption_handler_ = std::move(handler);
}

// Applies a change made on this device to a room's record. The cached record is the starting
// point, the store is written in a transaction, and subscribers hear of it only if something
// differs. A room that is not in the cache is left alone and the edit is not called.
boost::asio::awaitable<void> SyncService::record_local(std::string room_id, LocalEdit edit) {
  const std::shared_ptr<store::StateStore> state_ref = state_store_;
  const std::shared_ptr<RoomCache> cache_ref = room_cache_;
  store::StateStore* state = state_ref.get();
  RoomCache* cache = cache_ref.get();
  // Points into this coroutine's frame, which stays suspended until the blocking call is done.
  const std::string* id = &room_id;
  const LocalEdit* change = &edit;
  RoomChanges reasons = co_await runtime::blocking([state, cache, id, change, this] {
    std::lock_guard lock(apply_mutex_);
    auto before = cache->room(*id);
    if (!before) return RoomChanges();
    // The edit works on a copy, so the record before remains for the comparison at the end.
    store::RoomInfo after = *before;
    state->transaction([&] {
      (*change)(after, *state);
      state->put_room(after);
    });
    // Comes after the transaction: if the edit or the write throws, the cache keeps the old record
    // and still agrees with the store.
    cache->update({after});
    return room_changes_between(*before, after);
  });
  if (!reasons.empty()) send_local(std::move(room_id), reasons);
}

boost::asio::awaitable<void> SyncService::forget_local(std::string room_id) {
  const std::shared_ptr<store::StateStore> state_ref = state_store_;
  const std::shared_ptr<RoomCache> cache_ref = room_cache_;
  store::StateStore* state = state_ref.get();
  RoomCache* cache = cache_ref.get();
  const std::string* id = &room_id;
  co_await runtime::blocking([state, cache, id, this] {
    std::lock_guard lock(apply_mutex_);
    // The store goes first, so a failed removal throws before the cache has lost the room.
    state->remove_room(*id);
    cache->remove(*id);
  });
  send_local(std::move(room_id), RoomChange::membership);
}

// Goes through the sync service if the client has one, so that the cache and subscribers follow
// the edit. Otherwise the state store is edited directly, and a client without one makes this do
// nothing.
boost::asio::awaitable<void> record_local(const std::shared_ptr<Client>& client, std::string room_id,
                                          SyncService::LocalEdit edit) {
  if (auto sync = client->extension<SyncService>()) {
    co_await sync->record_local(std::move(room_id), std::move(edit));
    co_return;
  }
  auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->state) co_return;
  store::StateStore* state = stores->state.get();
  const std::string* id = &room_id;
  const SyncService::LocalEdit* change = &edit;
  co_await runtime::blocking([state, id, change] {
    state->transaction([&] {
      // With no service there is no cache to start from. Reading inside the transaction keeps the
      // read and the write together.
      auto info = state->room(*id);
      if (!info) return;
      (*change)(*info, *state);
      state->put_room(*info);
    });
  });
}

void SyncService::send_local(std::string room_id, RoomChanges reasons) {
  auto changes = std::make_shared<SyncChanges>();
  changes->local = true;
  // Copies the id, which the next line moves away; swapping the two would insert a moved-from
  // string.
  changes->rooms.insert(room_id);
  changes->room_changes.emplace(std::move(room_id), reasons);
  changes_.send(std::move(changes));
}

// Decides and stores the new state inside the send callback, where nullopt means that there is
// nothing to announce. A generation of 0 skips the check. For example, when stop has raised the
// generation from 4 to 5, an error from loop 4 is dropped.
void SyncService::set_state(SyncState s, std::optional<std::string> error, std::uint64_t generation) {
  states_.send_with([&]() -> std::optional<SyncState> {
    std::lock_guard lock(mutex_);
    if (generation != 0 && generation != generation_) return std::nullopt;  // a loop that was already stopped
    // A repeat is dropped only if the text matches too; the same error state with a new message is
    // still announced.
    if (state_ == s && error_ == error) return std::nullopt;
    state_ = s;
    error_ = std::move(error);
    return s;
  });
}

boost::asio::awaitable<void> SyncService::start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (state_ == SyncState::running) co_return;
    generation = ++generation_;
  }
  // Called with mutex_ released, since set_state locks it, and before the spawn, so that an early
  // error from the loop is not overwritten by running.
  set_state(SyncState::running, std::nullopt, generation);
  auto task = runtime::spawn([self = shared_from_this(), generation]() { return self->run(generation); });
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

boost::asio::awaitable<void> SyncService::stop() {
  runtime::TaskHandle task;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // The handle is moved out so that the join happens without mutex_, which the loop itself needs
    // for its state and the handler.
    task = std::move(task_);
    generation = ++generation_;  // the old loop can no longer change the state
  }
  task.abort();
  co_await task.join();
  // Uses the generation taken above, so if start has been called during the join, its newer number
  // wins and this state is dropped.
  set_state(SyncState::terminated, std::nullopt, generation);
}

// The delay doubles with each failure up to backoff_max. With a backoff_min of 1 s, failure counts
// 0, 1, 2 and 3 give 1, 2, 4 and 8 s.
boost::asio::awaitable<void> SyncService::pause(int failures, std::optional<std::chrono::milliseconds> at_least) {
  // Capping the exponent at 16 limits the factor to 65536, so a long outage cannot shift out of
  // range.
  auto delay = settings_.backoff_min * (1LL << std::min(failures, 16));
  delay = std::min<std::chrono::milliseconds>(delay, settings_.backoff_max);
  // Applied after the cap, so a longer wait asked for by the server is kept even beyond
  // backoff_max.
  if (at_least && *at_least > delay) delay = *at_least;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> SyncService::run(std::uint64_t generation) {
  // The stores stay alive through these references for the whole loop; the blocking calls get
  // plain pointers (lambdas with non-trivial captures inside co_await trip a g++ 12 bug).
  const std::shared_ptr<store::StateStore> state_ref = state_store_;
  const std::shared_ptr<store::EventCacheStore> event_ref = event_store_;
  store::StateStore* state_store = state_ref.get();
  store::EventCacheStore* event_store = event_ref.get();
  const std::shared_ptr<RoomCache> cache_ref = room_cache_;
  RoomCache* cache = cache_ref.get();
  // Lets the blocking lambda reach the response through a plain pointer, like the stores.
  SyncResponse* current = nullptr;
  std::optional<std::string> pos;
  try {
    pos = co_await runtime::blocking([state_store] { return state_store->value(pos_key); });
  } catch (const store::StoreError& e) {
    set_state(SyncState::error, e.what(), generation);
    co_return;
  }
  if (pos)
    VLOG_INFO(log_target, "sync resumes from the stored position");
  else
    VLOG_INFO(log_target, "sync starts without a position");
  // The first screen first, then the rest in bounded steps. A restored connection already holds
  // the rooms it knows, so it asks for those at once.
  RoomWindow window(settings_.request.first_window);
  // The clamp keeps a larger size from wrapping in the narrowing cast. With 240 cached rooms the
  // window is asked to cover at least 240.
  if (pos) window.at_least(static_cast<std::uint32_t>(std::min<std::size_t>(cache->size(), UINT32_MAX)));

  int failures = 0;
  for (;;) {
    // These two carry a decision out of the catch blocks, because co_await is not allowed inside a
    // handler.
    std::optional<std::chrono::milliseconds> wait_at_least;
    bool forget_pos = false;
    try {
      // The to-device token is stored under its own key, so it survives when the room list
      // position is dropped.
      auto since = co_await runtime::blocking([state_store] { return state_store->value(to_device_since_key); });
      json body = build_sync_request(settings_.request, window.size(), since);
      // While the window grows the answer is wanted at once, not after the server's wait.
      const bool wait = pos && !window.growing();
      // pos is copied, not moved, because a failed round has to ask for the same position again.
      json answer = co_await transport_(std::move(body), pos, wait ? settings_.poll_timeout : 0ms);
      SyncResponse response = parse_sync_response(std::move(answer));

      EncryptionHandler encryption;
      {
        // The lock covers only the copy; holding it while the handler is awaited would block the
        // state calls.
        std::lock_guard lock(mutex_);
        encryption = encryption_handler_;
      }
      // Runs before the response is applied. If it throws, nothing has been stored from this
      // response and pos has not moved, so the same position is asked again.
      if (encryption) co_await encryption(response);

      current = &response;
      SyncChanges changes = co_await runtime::blocking([current, state_store, event_store, cache, this] {
        // The same lock as in record_local and forget_local, so a local edit falls wholly before
        // or wholly after this response.
        std::lock_guard lock(apply_mutex_);
        // Its timelines move into the changes: only its list counts are read after this.
        return apply_sync_response(std::move(*current), own_user_id_, *cache, *state_store, *event_store);
      });
      // Advances only once the response has been applied, so a response that failed is not
      // skipped.
      pos = changes.pos;
      if (auto count = response.list_counts.find(all_rooms_list); count != response.list_counts.end())
        window.follow(count->second, settings_.request.window_growth);
      // Reset here and not on receipt, so a response that arrives but repeatedly fails to apply
      // still backs off for longer each time.
      failures = 0;

      changes_.send(std::make_shared<const SyncChanges>(std::move(changes)));
      continue;
    } catch (const store::StoreError& e) {
      // Caught before Error, which it derives from: a store that cannot be written stops sync.
      VLOG_ERROR(log_target, "sync cannot write its store: {}", e.what());
      set_state(SyncState::error, e.what(), generation);
      co_return;
    } catch (const Error& e) {
      if (e.is_server() && e.errcode() == "M_UNKNOWN_POS") {
        // The server dropped our connection state: start the list again from nothing.
        VLOG_INFO(log_target, "the server forgot the sync position; starting the room list afresh");
        pos.reset();
        window.restart();
        forget_pos = true;
      } else if (endpoint_missing(e)) {
        VLOG_WARN(log_target, "sliding sync is not offered by the server: {}", e.what());
        set_state(SyncState::error, no_sliding_sync_text, generation);
        co_return;
      } else if (cannot_retry(e)) {
        VLOG_WARN(log_target, "sync stopped: {}", e.what());
        set_state(SyncState::error, e.what(), generation);
        co_return;
      } else {
        // Also a malformed answer or a failed decryption step: the same position is asked again.
        wait_at_least = e.retry_after();
        VLOG_WARN(log_target, "sync request failed, trying again: {}", e.what());
      }
    } catch (const boost::system::system_error& e) {
      // Rethrown to end the loop; a cancelled loop leaves the state to stop.
      if (is_abort(e)) throw;
      VLOG_WARN(log_target, "sync request failed, trying again: {}", e.what());
    } catch (const std::exception& e) {
      // A malformed answer or a failed encryption step: the same position is asked again.
      VLOG_WARN(log_target, "sync response not applied, trying again: {}", e.what());
    }
    if (forget_pos) {
      try {
        // The stored position has to go as well, or a later start would resume from the one the
        // server has dropped. The next round follows without a pause.
        co_await runtime::blocking([state_store] { state_store->remove_value(pos_key); });
        continue;
      } catch (const store::StoreError& e) {
        set_state(SyncState::error, e.what(), generation);
        co_return;
      }
    }
    // The count is passed before it is raised, so the first failure gets the shortest delay. It
    // stands outside the try block, so a cancelled wait ends the loop.
    co_await pause(failures++, wait_at_least);
  }
}

}  // namespace matrix::sync
