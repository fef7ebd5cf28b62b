#include "src/core/session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "matrix/auth/discovery.hpp"
#include "matrix/auth/login.hpp"
#include "matrix/client.hpp"
#include "matrix/core/ids.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/push/notification_service.hpp"
#include "matrix/store/account_stores.hpp"
#include "matrix/roomlist/room_list_service.hpp"
#include "matrix/media/attachment_upload.hpp"
#include "matrix/send/send_queue.hpp"
#include "matrix/spaces/space_service.hpp"
#include "matrix/sync/sync_service.hpp"
#include "src/timeline/live_location.hpp"
#include "src/timeline/views.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "runtime/sync.hpp"
#include "src/core/account_store.hpp"
#include "src/core/device_keys_check.hpp"
#include "src/core/engine.hpp"
#include "src/core/stored_session.hpp"
#include "src/lib/args.hpp"
#include "src/lib/memory.hpp"
#include "src/lib/results.hpp"
#include "src/media/media_key.hpp"
#include "src/notify/notify_message.hpp"
#include "src/rooms/publishers.hpp"
#include "runtime/text.hpp"

namespace velto {

namespace {

constexpr const char* kTarget = "velto_desktop_lib::core";
// D2: the device is named after the platform the build runs on.
constexpr const char* kDeviceDisplayName = "Velto for Linux";

std::string trim(std::string_view text) { return std::string(velto::text::trim_ascii(text)); }

// The server refused this device's token for good (it was signed out from another device, or the
// token was revoked): nothing the session does can succeed any more. It ends here as a sign-out
// would, without the server request: the slot empties, its work stops, and its stored record and
// account store go, so the next start asks the user to sign in instead of restoring a dead session.
boost::asio::awaitable<void> end_rejected_session(std::shared_ptr<Engine> engine,
                                                  std::shared_ptr<EngineSession> session, std::string user_id,
                                                  std::string device_id) {
  auto sign_in = co_await sign_in_mutex().lock();
  {
    auto guard = co_await engine->session_lock.write();
    if (engine->session != session) co_return;  // signed out or replaced meanwhile
    engine->session.reset();
  }
  co_await stop_session(*session);
  co_await runtime::blocking([&] {
    if (auto record = delete_stored_session_of(engine->session_path, user_id, device_id))
      remove_account_store(*engine, record->store_dir);
  });
  VLOG_ERROR(kTarget, "{} on device {} is signed out: the stored session was removed", user_id, device_id);
}

// Watches the client's session changes for the server's refusal of the access token.
boost::asio::awaitable<void> watch_token_rejection(std::weak_ptr<Engine> weak_engine,
                                                   std::weak_ptr<EngineSession> weak_session,
                                                   matrix::auth::SessionChangeReceiver changes, std::string user_id,
                                                   std::string device_id) {
  for (;;) {
    auto received = co_await changes.next();
    if (received.status == runtime::StreamStatus::closed) co_return;
    if (received.status != runtime::StreamStatus::item || received.value != matrix::auth::SessionChange::unknown_token)
      continue;
    VLOG_ERROR(kTarget, "the server no longer accepts the access token of {} on device {}; sync has stopped",
               user_id, device_id);
    auto engine = weak_engine.lock();
    auto session = weak_session.lock();
    // Its own task, since ending the session aborts this one.
    if (engine && session)
      runtime::spawn(end_rejected_session(std::move(engine), std::move(session), std::move(user_id),
                                          std::move(device_id)))
          .detach();
    co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> stop_session(EngineSession& session) {
  if (session.sync_service) co_await session.sync_service->stop();
  std::shared_ptr<matrix::crypto::Encryption> encryption;
  if (session.client) encryption = session.client->extension<matrix::crypto::Encryption>();
  if (encryption) co_await encryption->stop();
  // The queued messages stay stored and go out at the next start.
  if (session.client)
    if (auto queues = session.client->extension<matrix::send::SendQueues>()) queues->stop();
  std::vector<runtime::TaskHandle> tasks;
  {
    auto guard = co_await session.task_list.mutex.lock();
    tasks = std::move(session.task_list.value);
  }
  for (auto& task : tasks) task.abort();
  if (session.client && session.notification_handler)
    matrix::push::remove_notification_handler(*session.client, *session.notification_handler);
  co_await stop_conversation_tasks(session);
}

runtime::AsyncMutex& sign_in_mutex() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

nlohmann::ordered_json account_profile_json(const AccountProfile& p) {
  nlohmann::ordered_json j;
  j["userId"] = p.user_id;
  j["deviceId"] = p.device_id;
  j["displayName"] = p.display_name ? nlohmann::ordered_json(*p.display_name) : nullptr;
  j["avatar"] = p.avatar ? nlohmann::ordered_json(*p.avatar) : nullptr;
  return j;
}

AccountProfile own_profile_from(const matrix::Client& client, const nlohmann::json& fields) {
  AccountProfile profile;
  if (auto session = client.session()) {
    profile.user_id = session->user_id.str();
    profile.device_id = session->device_id.str();
  }
  if (fields.is_object()) {
    if (auto it = fields.find("displayname"); it != fields.end() && it->is_string())
      profile.display_name = it->get<std::string>();
    if (auto it = fields.find("avatar_url"); it != fields.end() && it->is_string())
      profile.avatar = avatar_media_key(it->get<std::string>());
  }
  return profile;
}

boost::asio::awaitable<AccountProfile> fetch_own_profile(std::shared_ptr<matrix::Client> client) {
  nlohmann::json fields;
  try {
    fields = co_await client->own_profile();
  } catch (const std::exception&) {
    // The profile is a courtesy: the ids alone still identify the session.
  }
  co_return own_profile_from(*client, fields);
}

namespace {

// Once sync has been quiet for a moment after a response, the stores copy their write-ahead logs
// into their files (once per run of responses, rather than every few responses while a first
// sync writes), and the stores' page caches (they only speed up the writes of the next
// response) and the heap's free pages go back to the system.
// Not while responses keep coming, as when a first sync fills a large account's room list: each
// response would fault back in the pages the release before it gave away, which cost a quarter
// of the client's CPU time there and lowered no peak. A stream of responses that never pauses
// still gets a release now and then.
boost::asio::awaitable<void> release_memory_after_sync(
    runtime::Subscriber<std::shared_ptr<const matrix::sync::SyncChanges>> changes,
    std::weak_ptr<matrix::store::AccountStores> stores) {
  constexpr auto quiet = std::chrono::seconds(2);
  constexpr auto longest_wait = std::chrono::seconds(30);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    if ((co_await changes.next()).status == runtime::StreamStatus::closed) co_return;
    const auto first = std::chrono::steady_clock::now();
    for (;;) {
      pause.expires_after(quiet);
      co_await pause.async_wait(boost::asio::use_awaitable);
      bool more = false;
      while (auto next = changes.try_next()) {
        if (next->status == runtime::StreamStatus::closed) co_return;
        more = true;
      }
      if (!more || std::chrono::steady_clock::now() - first >= longest_wait) break;
    }
    // On this task's own thread: a trim takes a few milliseconds, and a job left running on the
    // blocking pool could outlive the session and the process's teardown. The caches go first,
    // so the trim returns their pages too; a store in use is skipped, never waited for.
    if (auto open = stores.lock()) {
      open->checkpoint_if_due();
      open->release_memory();
    }
    release_free_memory();
  }
}

}  // namespace

boost::asio::awaitable<AccountProfile> start_session(Engine& engine, std::shared_ptr<matrix::Client> client) {
  auto session_info = client->session();
  if (!session_info) throw std::runtime_error("no session");
  auto stores = client->extension<matrix::store::AccountStores>();
  if (!stores) throw std::runtime_error("the account stores are not open");

  // The encryption machine comes from the account's crypto store (a new device identity on the
  // first start) and sees every sync response before it is applied. It is loaded while the room
  // records are read below: the two stores are apart, and a restored start waits for both before
  // it can show its room list.
  struct Loaded {
    std::shared_ptr<matrix::crypto::Encryption> encryption;
    std::exception_ptr failure;
  };
  auto loaded = std::make_shared<Loaded>();
  runtime::TaskHandle loading_encryption = runtime::spawn([client, loaded]() -> boost::asio::awaitable<void> {
    try {
      loaded->encryption = co_await matrix::crypto::Encryption::for_client(client);
    } catch (...) {
      loaded->failure = std::current_exception();
    }
  });
  // The rooms as the store left them, read once: a restored start shows its room list from these
  // before the server answers.
  matrix::store::StateStore* state_store = stores->state.get();
  std::shared_ptr<matrix::sync::RoomCache> room_cache;
  std::exception_ptr room_cache_failure;
  try {
    room_cache = co_await runtime::blocking([state_store] { return matrix::sync::RoomCache::load(*state_store); });
  } catch (...) {
    room_cache_failure = std::current_exception();
  }
  co_await loading_encryption.join();
  if (room_cache_failure) std::rethrow_exception(room_cache_failure);
  if (loaded->failure) std::rethrow_exception(loaded->failure);
  auto sync_service = matrix::sync::SyncService::create(matrix::sync::make_client_sync_transport(client),
                                                        session_info->user_id.str(), stores->state,
                                                        stores->event_cache, {}, room_cache);
  client->set_extension(sync_service);
  loaded->encryption->attach_to(*sync_service);

  auto session = std::make_shared<EngineSession>();
  session->client = client;
  session->sync_service = sync_service;
  session->room_list_service = std::make_shared<matrix::roomlist::RoomListService>(sync_service);
  session->space_service = matrix::spaces::SpaceService::create(client, sync_service);

  std::shared_ptr<EngineSession> replaced;
  {
    auto guard = co_await engine.session_lock.write();
    replaced = std::exchange(engine.session, session);
  }
  // Two sessions must never run side by side: the one replaced is stopped, not just dropped.
  if (replaced) co_await stop_session(*replaced);

  std::vector<runtime::TaskHandle> tasks;
  tasks.push_back(runtime::spawn(
      save_refreshed_tokens(engine.session_path, client->subscribe_to_session_changes(), client)));
  tasks.push_back(runtime::spawn(publish_room_list(engine.app, session->room_list_service, session->space_service)));
  tasks.push_back(runtime::spawn(publish_spaces(engine.app, session->space_service)));
  // The verification handlers start here once that module exists, adding their tasks' handles.
  // Desktop notifications: the handler, and the task that calls it for what sync brings (its
  // subscription taken here, before sync starts).
  session->notification_handler =
      matrix::push::register_notification_handler(*client, notification_handler(engine.app));
  tasks.push_back(runtime::spawn(matrix::push::deliver_notifications(client, sync_service->subscribe())));
  tasks.push_back(runtime::spawn(release_memory_after_sync(sync_service->subscribe(), stores)));
  // Last, the watch for the server revoking the token, which ends the session locally.
  tasks.push_back(runtime::spawn(watch_token_rejection(engine.weak_from_this(), session,
                                                       client->subscribe_to_session_changes(),
                                                       std::string(session_info->user_id.str()),
                                                       std::string(session_info->device_id.str()))));
  {
    auto guard = co_await session->task_list.mutex.lock();
    session->task_list.value = std::move(tasks);
  }

  co_await sync_service->start();
  // Messages queued before the last quit (or crash) show again and go out; file messages are
  // uploaded first, by the media layer.
  try {
    auto queues = matrix::send::SendQueues::of(client);
    queues->set_upload_hook(matrix::media::carry_attachment_upload);
    co_await queues->start();
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "the send queue could not be resumed: {}", e.what());
  }
  runtime::spawn(check_device_keys(engine.app, client)).detach();
  co_return co_await fetch_own_profile(client);
}

boost::asio::awaitable<std::string> cmd_discover(std::shared_ptr<Engine>, CommandCall call) {
  const std::string server = trim(read_string_arg(call.name, "server", call.payload));
  matrix::auth::ServerProbe probe;
  std::shared_ptr<matrix::Client> client;
  try {
    client = co_await matrix::Client::build(runtime::worker(), server);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("server unreachable"));
  }
  nlohmann::ordered_json result;
  result["homeserver"] = client->homeserver().str();
  bool oauth = false, password = false;
  try {
    co_await matrix::auth::fetch_oauth_metadata(client->http(), client->homeserver());
    oauth = true;
  } catch (const std::exception&) {
  }
  try {
    auto types = co_await matrix::auth::fetch_login_types(client->http(), client->homeserver());
    password = std::find(types.begin(), types.end(), "m.login.password") != types.end();
  } catch (const std::exception&) {
  }
  result["oauth"] = oauth;
  result["password"] = password;
  co_return result_json(result);
}

boost::asio::awaitable<std::string> cmd_login_password(std::shared_ptr<Engine> engine, CommandCall call) {
  const std::string server = read_string_arg(call.name, "server", call.payload);
  const std::string user = read_string_arg(call.name, "user", call.payload);
  const std::string password = read_string_arg(call.name, "password", call.payload);

  auto sign_in = co_await sign_in_mutex().lock();
  {
    // A second account never starts beside the first: that would leave the first one's sync
    // running with nobody able to sign it out.
    auto guard = co_await engine->session_lock.read();
    if (engine->session) throw std::runtime_error("already signed in");
  }
  const std::string store_name = random_token();
  const std::string passphrase = random_token();
  auto client = co_await build_client(*engine, server, store_name, passphrase);

  matrix::auth::PasswordLogin login;
  login.user = trim(user);
  login.password = password;
  login.initial_device_display_name = kDeviceDisplayName;
  co_await client->login_password(std::move(login));

  co_await runtime::blocking([&] { persist_session(*engine, *client, std::nullopt, store_name, passphrase); });
  auto profile = co_await start_session(*engine, client);
  co_return result_json(account_profile_json(profile));
}

namespace {

// The profile of the session in the slot, or none. The client is copied out so that no lock is
// held while the profile request waits for the server.
boost::asio::awaitable<std::optional<AccountProfile>> profile_of_current_session(Engine& engine) {
  std::shared_ptr<matrix::Client> client;
  {
    auto guard = co_await engine.session_lock.read();
    if (engine.session) client = engine.session->client;
  }
  if (!client) co_return std::nullopt;
  co_return co_await fetch_own_profile(std::move(client));
}

}  // namespace

boost::asio::awaitable<std::string> cmd_restore(std::shared_ptr<Engine> engine, CommandCall) {
  if (auto profile = co_await profile_of_current_session(*engine)) co_return result_json(account_profile_json(*profile));
  auto sign_in = co_await sign_in_mutex().lock();
  // Another restore may have finished while this one waited.
  if (auto profile = co_await profile_of_current_session(*engine)) co_return result_json(account_profile_json(*profile));
  auto record = co_await runtime::blocking([&] { return load_stored_session(engine->session_path); });
  if (!record) co_return result_json_null();

  auto client = co_await build_client(*engine, record->homeserver, record->store_dir, record->passphrase);
  matrix::auth::Session session{matrix::UserId::parse(record->user_id), matrix::DeviceId::parse(record->device_id),
                                record->access_token, record->refresh_token};
  // A browser sign-in keeps renewing and ends its tokens at the authorization server it came from.
  if (record->oauth_client_id)
    client->restore_oauth_session(std::move(session), *record->oauth_client_id);
  else
    client->restore_session(std::move(session));
  auto profile = co_await start_session(*engine, client);
  co_return result_json(account_profile_json(profile));
}

boost::asio::awaitable<std::string> cmd_logout(std::shared_ptr<Engine> engine, CommandCall) {
  // Waits for a sign-in or restore in flight, so none can fill the slot after this sign-out.
  auto sign_in = co_await sign_in_mutex().lock();
  std::shared_ptr<EngineSession> session;
  {
    // The slot empties at once: commands sent while the server is asked below fail "not signed in"
    // instead of waiting for it.
    auto guard = co_await engine->session_lock.write();
    session = std::exchange(engine->session, nullptr);
  }
  if (session) {
    co_await stop_session(*session);
    // While the server still accepts this device: a share left live would go on showing the user's
    // last position to the room after they signed out.
    co_await stop_live_shares(*session);
    try {
      co_await session->client->logout();
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "signing out at the server failed: {}", e.what());
    }
  }
  co_await runtime::blocking([&] {
    if (auto record = load_stored_session(engine->session_path)) remove_account_store(*engine, record->store_dir);
    delete_stored_session(engine->session_path);
  });
  co_return result_json_null();
}

boost::asio::awaitable<std::string> cmd_me(std::shared_ptr<Engine> engine, CommandCall) {
  auto client = co_await current_client(*engine);
  auto profile = co_await fetch_own_profile(std::move(client));
  co_return result_json(account_profile_json(profile));
}

}  // namespace velto
