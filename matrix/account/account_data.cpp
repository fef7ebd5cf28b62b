/*
 * Sends account data requests under the signed-in user's own path and reads local copies from the
 * client's state store when it has one. The plain writers only talk to the server and leave the
 * local copy alone. update_account_data joins both sides: holding the lock of one type, it
 * fetches, lets the callback decide, writes to the server and then to the store. Locks and stores
 * are both extensions of the client, so callers sharing a client share them too.
 */
#include "matrix/account/account_data.hpp"

#include <map>
#include <mutex>

#include "matrix/client.hpp"
#include "matrix/core/api.hpp"
#include "matrix/store/account_stores.hpp"
#include "runtime/executor.hpp"
#include "runtime/sync.hpp"

namespace matrix::account {
namespace {

using core::ApiRequest;
using core::json;
using core::Method;

// Request paths here contain the user's id, so a signed-out client fails with a state error before
// anything is sent.
std::string own_user(const Client& client) {
  auto user = client.user_id();
  if (!user) throw Error(Error::Kind::state, "the client is not signed in");
  return user->str();
}

// Each element of tail stays a path segment of its own: {"rooms", "!r:x", "tags", "u.work"} for
// @me:x ends up as user, @me:x, rooms, !r:x, tags, u.work after the fixed prefix.
ApiRequest user_request(const Client& client, Method method, std::vector<std::string> tail) {
  ApiRequest request;
  request.method = method;
  request.path = {"_matrix", "client", "v3", "user", own_user(client)};
  for (auto& segment : tail) request.path.push_back(std::move(segment));
  return request;
}

// One lock per account data type, kept with the client.
struct AccountDataLocks {
  // Guards only the map and is released before of() returns; the lock that spans network calls is
  // the AsyncMutex found through it.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> by_type;

  // Lookup and insertion happen under one guard, so two first callers for a type get the same
  // lock. Entries are never erased, which keeps that true later.
  std::shared_ptr<runtime::AsyncMutex> of(std::string_view type) {
    std::lock_guard lock(mutex);
    auto it = by_type.find(type);
    if (it == by_type.end()) it = by_type.emplace(std::string(type), std::make_shared<runtime::AsyncMutex>()).first;
    return it->second;
  }
};

std::shared_ptr<store::StateStore> state_store(const Client& client) {
  auto stores = client.extension<store::AccountStores>();
  return stores ? stores->state : nullptr;
}

}  // namespace

boost::asio::awaitable<void> put_account_data(Client& client, const std::string& type, const json& content) {
  auto request = user_request(client, Method::put, {"account_data", type});
  request.body = content;
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> put_room_account_data(Client& client, const std::string& room_id,
                                                   const std::string& type, const json& content) {
  auto request = user_request(client, Method::put, {"rooms", room_id, "account_data", type});
  request.body = content;
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> put_tag(Client& client, const std::string& room_id, const std::string& tag,
                                     const json& content) {
  auto request = user_request(client, Method::put, {"rooms", room_id, "tags", tag});
  request.body = content;
  co_await client.request(std::move(request));
}

boost::asio::awaitable<void> delete_tag(Client& client, const std::string& room_id, const std::string& tag) {
  auto request = user_request(client, Method::delete_, {"rooms", room_id, "tags", tag});
  co_await client.request(std::move(request));
}

boost::asio::awaitable<std::optional<json>> local_account_data(std::shared_ptr<Client> client, std::string type) {
  std::string global;  // the empty room id: the account's own data
  co_return co_await local_room_account_data(std::move(client), std::move(global), std::move(type));
}

boost::asio::awaitable<std::optional<json>> local_room_account_data(std::shared_ptr<Client> client,
                                                                    std::string room_id, std::string type) {
  auto state = state_store(*client);
  if (!state) co_return std::nullopt;
  // Capturing by reference relies on this coroutine's frame, which holds state, room_id and type
  // while the call is awaited.
  co_return co_await runtime::blocking([&] { return state->account_data(room_id, type); });
}

boost::asio::awaitable<std::optional<json>> fetch_account_data(Client& client, const std::string& type) {
  auto request = user_request(client, Method::get, {"account_data", type});
  // Uses send because the status matters here: 404 means no value and becomes nullopt, while any
  // other answer goes through json_from_response.
  auto response = co_await client.send(std::move(request));
  if (response.status == 404) co_return std::nullopt;
  co_return core::json_from_response(response, "GET /user/{userId}/account_data");
}

boost::asio::awaitable<bool> update_account_data(std::shared_ptr<Client> client, std::string type,
                                                 AccountDataChange change) {
  auto lock = client->extension_or_make<AccountDataLocks>()->of(type);
  // The guard lives until the coroutine ends, by return or exception, so the fetch, the change and
  // both writes of one type are a single unit. Other types are not held up.
  auto guard = co_await lock->lock();
  // The change builds on the server's value, not on the local copy: a sync answer that was on
  // its way while an earlier change was written may still hold the value before it.
  auto stored = co_await fetch_account_data(*client, type);
  // A missing or non-object value becomes {}, so the callback can count on getting an object.
  json current = stored && stored->is_object() ? std::move(*stored) : json::object();
  auto next = change(current);
  if (!next) co_return false;
  // The server comes first: if this throws, the local copy keeps its old value.
  co_await put_account_data(*client, type, *next);
  // The server has the new value: keep it as the local copy now, so the next change builds on it
  // even before sync brings it back.
  if (auto state = state_store(*client))
    co_await runtime::blocking([&] { state->put_account_data("", type, *next); });
  co_return true;
}

}  // namespace matrix::account
