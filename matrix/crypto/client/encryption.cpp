#include "matrix/crypto/client/encryption.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "matrix/client.hpp"
#include "matrix/core/json.hpp"
#include "matrix/crypto/client/requests.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/sync/response.hpp"
#include "matrix/sync/sync_service.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"

namespace matrix::crypto {
namespace {

namespace net = boost::asio;
using nlohmann::json;
constexpr const char* kLog = "matrix::crypto";

// A room's outbound key must not reach someone who left: such a member event rotates it.
// Events come from other servers: a mistyped field makes the event irrelevant, never an error
// that would stop sync from taking the response.
bool member_left(const json& event) {
  const std::string* type = core::string_at(event, "type");
  if (!type || *type != "m.room.member") return false;
  const std::string* membership = core::string_at(core::object_at(event, "content"), "membership");
  return membership && (*membership == "leave" || *membership == "ban");
}

}  // namespace

Encryption::Encryption(std::weak_ptr<Client> client, std::shared_ptr<store::CryptoStore> store, OlmMachine machine)
    : client_(std::move(client)),
      store_(std::move(store)),
      user_id_(machine.user_id()),
      device_id_(machine.device_id()),
      ed25519_(machine.identity_ed25519()),
      curve25519_(machine.identity_curve25519()),
      machine_(std::move(machine)) {}

namespace {

struct Loaded {
  StoredRecords records;
  std::optional<std::string> whole;  // the whole state, as an earlier version saved it
};

Loaded load_state(const store::CryptoStore& store) {
  Loaded out;
  for (const auto& collection : OlmMachine::collections()) {
    auto list = store.list(collection);
    if (!list.empty()) out.records.emplace(collection, std::move(list));
  }
  if (out.records.empty()) out.whole = store.value(Encryption::state_name);
  return out;
}

void write_changes(store::CryptoStore& store, const StateChanges& changes, bool drop_whole_state) {
  store.transaction([&] {
    for (const auto& [key, text] : changes.records)
      if (text)
        store.put(key.collection, key.group, key.id, *text);
      else
        store.remove(key.collection, key.group, key.id);
    if (drop_whole_state) store.remove_value(Encryption::state_name);
  });
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

net::awaitable<std::shared_ptr<Encryption>> Encryption::for_client(std::shared_ptr<Client> client) {
  static runtime::AsyncMutex creating;  // two callers must not make two identities
  auto guard = co_await creating.lock();
  if (auto existing = client->extension<Encryption>()) co_return existing;
  const auto session = client->session();
  if (!session) throw Error(Error::Kind::state, "the client is not signed in");
  const auto stores = client->extension<store::AccountStores>();
  if (!stores || !stores->crypto) throw Error(Error::Kind::state, "the client has no crypto store");
  std::shared_ptr<store::CryptoStore> crypto_store = stores->crypto;
  store::CryptoStore* raw_store = crypto_store.get();
  Loaded loaded = co_await runtime::blocking([raw_store] { return load_state(*raw_store); });

  const std::string user = session->user_id.str();
  const std::string device = session->device_id.str();
  std::optional<OlmMachine> machine;
  // A first save writes every record: of a new identity, or of a state saved whole before.
  bool save_all = false;
  if (!loaded.records.empty()) {
    machine.emplace(OlmMachine::from_records(loaded.records));
  } else if (loaded.whole) {
    machine.emplace(OlmMachine::import_state(json::parse(*loaded.whole)));
    save_all = true;
  } else {
    machine.emplace(OlmMachine::create(user, device));
    save_all = true;
    VLOG_INFO(kLog, "created the encryption keys of device {}", device);
  }
  if (machine->user_id() != user || machine->device_id() != device)
    throw Error(Error::Kind::state, "the crypto store belongs to another device");
  if (save_all) {
    const StateChanges all = machine->all_records();
    machine->take_changes();
    const StateChanges* changes = &all;
    const bool drop_whole = loaded.whole.has_value();
    co_await runtime::blocking([raw_store, changes, drop_whole] { write_changes(*raw_store, *changes, drop_whole); });
  }
  auto self = std::shared_ptr<Encryption>(new Encryption(client, crypto_store, std::move(*machine)));
  client->set_extension(self);
  co_return self;
}

net::awaitable<void> Encryption::save_locked() {
  // Records hold secret keys: they go only into the encrypted crypto store.
  StateChanges changes = machine_.take_changes();
  if (changes.empty()) co_return;
  const StateChanges* value = &changes;
  store::CryptoStore* raw_store = store_.get();
  std::exception_ptr failed;
  try {
    // Plain pointers only in the lambda: g++ 12 may destroy non-trivial captures twice here.
    co_await runtime::blocking([raw_store, value] { write_changes(*raw_store, *value, false); });
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    // Nothing of it was written (one transaction): the next save writes it again.
    machine_.restore_unsaved(std::move(changes));
    std::rethrow_exception(failed);
  }
}

namespace {
net::awaitable<void> hand_to(std::weak_ptr<Encryption> weak, const sync::SyncResponse& response) {
  if (auto self = weak.lock()) co_await self->receive_sync(response);
}
}  // namespace

void Encryption::attach_to(sync::SyncService& sync) {
  // A plain function makes the coroutine, so nothing it uses lives in the lambda.
  sync.set_encryption_handler([weak = weak_from_this()](const sync::SyncResponse& response) {
    return hand_to(weak, response);
  });
  start_key_requests(kFirstKeyRequestsWithin);
}

namespace {

constexpr std::chrono::milliseconds kFirstRetryPause{1'000};
constexpr std::chrono::milliseconds kLongestRetryPause{300'000};

// Holds the encryption only while sending, so the task never keeps it alive; wakes that come in
// while it sends or pauses are kept by the notifier and collapse into one more round.
net::awaitable<void> key_request_loop(std::weak_ptr<Encryption> weak, std::shared_ptr<runtime::WakeNotifier> due,
                                      std::chrono::milliseconds first_round_within) {
  {
    // The first round waits for a wake (sync's first answer) or the pause, whichever comes first.
    // The timer that loses reports its cancellation as a value: thrown, it would be the only
    // exception of a normal start, whose unwinding reads in the program's unwind tables. A timer
    // cancelled before anything woke the task means the task itself was aborted.
    net::steady_timer timer(co_await net::this_coro::executor, first_round_within);
    using namespace net::experimental::awaitable_operators;
    const auto first = co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) || due->wait());
    if (first.index() == 0 && std::get<0>(std::get<0>(first)) == net::error::operation_aborted)
      throw boost::system::system_error(net::error::operation_aborted);
    due->notify();
  }
  std::chrono::milliseconds pause{0};
  for (;;) {
    co_await due->wait();
    bool failed = false;
    if (auto self = weak.lock()) {
      try {
        co_await self->send_outgoing_requests();
      } catch (const boost::system::system_error& e) {
        if (e.code() == net::error::operation_aborted) throw;
        VLOG_WARN(kLog, "encryption key requests failed, trying again later: {}", e.what());
        failed = true;
      } catch (const std::exception& e) {
        VLOG_WARN(kLog, "encryption key requests failed, trying again later: {}", e.what());
        failed = true;
      }
    } else {
      co_return;
    }
    if (!failed) {
      pause = std::chrono::milliseconds{0};
      continue;
    }
    pause = std::clamp(pause * 2, kFirstRetryPause, kLongestRetryPause);
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(pause);
    co_await timer.async_wait(net::use_awaitable);
    due->notify();  // the failed requests are still due
  }
}

}  // namespace

void Encryption::start_key_requests(std::chrono::milliseconds first_round_within) {
  std::lock_guard lock(task_mutex_);
  if (key_task_.valid() && !key_task_.finished()) return;
  // Its first round sends the device keys of a first start, or keys a last run left unsent.
  key_task_ = runtime::spawn(key_request_loop(weak_from_this(), key_requests_due_, first_round_within));
}

net::awaitable<void> Encryption::stop() {
  runtime::TaskHandle task;
  {
    std::lock_guard lock(task_mutex_);
    task = std::move(key_task_);
  }
  task.abort();
  co_await task.join();
}

Encryption::~Encryption() {
  std::lock_guard lock(task_mutex_);
  key_task_.abort();
}

net::awaitable<void> Encryption::receive_sync(const sync::SyncResponse& response) {
  auto self = shared_from_this();
  SyncChanges changes;
  changes.to_device_events = response.to_device_events;
  changes.changed_users = response.device_lists.changed;
  changes.left_users = response.device_lists.left;
  changes.one_time_key_counts = response.one_time_key_counts;
  changes.unused_fallback_key_types = response.unused_fallback_key_types;
  std::vector<std::string> rotate;
  for (const auto& room : response.rooms) {
    bool left = false;
    for (const auto& e : room.timeline) left = left || member_left(e);
    for (const auto& e : room.required_state) left = left || member_left(e);
    if (left) rotate.push_back(room.room_id);
  }
  {
    auto lock = co_await machine_mutex_.lock();
    const SyncOutcome outcome = machine_.receive_sync_changes(changes);
    for (const auto& room : rotate) machine_.invalidate_group_session(room);
    for (const auto& key : outcome.room_keys)
      VLOG_DEBUG(kLog, "received the room key {} for {} from index {}", key.session_id, key.room_id,
                 key.first_known_index);
    co_await save_locked();
  }
  // Key counts and device-list changes may have made uploads or queries due.
  key_requests_due_->notify();
}

net::awaitable<json> Encryption::send_request(const OutgoingRequest& request) {
  auto client = client_.lock();
  if (!client) throw Error(Error::Kind::state, "the client was closed");
  co_return co_await client->request(to_api_request(request));
}

net::awaitable<void> Encryption::send_and_mark(std::vector<OutgoingRequest> requests) {
  for (const auto& request : requests) {
    const json answer = co_await send_request(request);
    auto lock = co_await machine_mutex_.lock();
    machine_.mark_request_as_sent(request.id, answer);
    co_await save_locked();
  }
}

net::awaitable<void> Encryption::send_outgoing_requests() {
  auto self = shared_from_this();
  auto sending = co_await outgoing_mutex_.lock();
  // An answer can make more due (an upload's key count asks for a top-up); a few rounds settle it.
  for (int round = 0; round < 4; ++round) {
    std::vector<OutgoingRequest> requests;
    {
      auto lock = co_await machine_mutex_.lock();
      requests = machine_.outgoing_requests(now_ms());
      // New one-time keys are saved before they are published.
      if (!requests.empty()) co_await save_locked();
    }
    if (requests.empty()) break;
    co_await send_and_mark(std::move(requests));
  }
}

net::awaitable<void> Encryption::share_room_key(std::string room_id, std::vector<std::string> user_ids,
                                                EncryptionSettings settings) {
  auto self = shared_from_this();
  auto sharing = co_await share_mutex_.lock();
  {
    auto lock = co_await machine_mutex_.lock();
    machine_.update_tracked_users(user_ids);
  }
  co_await send_outgoing_requests();  // the key queries of users not known yet

  std::optional<OutgoingRequest> claim;
  {
    auto lock = co_await machine_mutex_.lock();
    claim = machine_.get_missing_sessions(user_ids);
  }
  if (claim) {
    std::vector<OutgoingRequest> one{*claim};
    co_await send_and_mark(std::move(one));
  }

  std::vector<OutgoingRequest> to_device;
  {
    auto lock = co_await machine_mutex_.lock();
    to_device = machine_.share_room_key(room_id, user_ids, settings, now_ms());
    co_await save_locked();
  }
  std::exception_ptr failed;
  try {
    co_await send_and_mark(std::move(to_device));
  } catch (const boost::system::system_error& e) {
    if (e.code() == net::error::operation_aborted) throw;
    failed = std::current_exception();
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    // Devices counted as having the key may not have it: the next message starts a new one.
    auto lock = co_await machine_mutex_.lock();
    machine_.invalidate_group_session(room_id);
    co_await save_locked();
    std::rethrow_exception(failed);
  }
}

net::awaitable<json> Encryption::encrypt_room_event(std::string room_id, std::string type, json content) {
  auto self = shared_from_this();
  auto lock = co_await machine_mutex_.lock();
  json encrypted = machine_.encrypt_room_event(room_id, type, content);
  // The ratchet moved on: saved before the message can leave, so an index is never used twice.
  co_await save_locked();
  co_return encrypted;
}

net::awaitable<DecryptedRoomEvent> Encryption::decrypt_room_event(std::string room_id, json event) {
  auto self = shared_from_this();
  auto lock = co_await machine_mutex_.lock();
  DecryptedRoomEvent decrypted = machine_.decrypt_room_event(room_id, event);
  co_await save_locked();  // the replay record
  co_return decrypted;
}

net::awaitable<void> Encryption::invalidate_room_key(std::string room_id) {
  auto self = shared_from_this();
  auto lock = co_await machine_mutex_.lock();
  machine_.invalidate_group_session(room_id);
  co_await save_locked();
}

bool Encryption::members_loaded(const std::string& room_id) const {
  std::lock_guard lock(members_mutex_);
  return members_loaded_.contains(room_id);
}

void Encryption::set_members_loaded(const std::string& room_id) {
  std::lock_guard lock(members_mutex_);
  members_loaded_.insert(room_id);
}

}  // namespace matrix::crypto
