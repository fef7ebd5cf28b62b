/*
 * Compares the Ed25519 identity key held by the local encryption machine with the one the
 * homeserver returns for the same device. check_device_keys_after waits, asks /keys/query, and
 * passes the answer through published_identity_key and then identity_keys_match. The outcome is a
 * log record, plus an event to the page on a mismatch. A client without a user, device or
 * encryption extension ends the check without a record, and so does a failed request.
 */
#include "src/core/device_keys_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "matrix/client.hpp"
#include "matrix/crypto/client/encryption.hpp"
#include "matrix/crypto/machine/device_keys.hpp"
#include "runtime/log.hpp"
#include "shell/shell.hpp"

namespace velto {
namespace {

namespace net = boost::asio;
using nlohmann::json;
constexpr const char* kTarget = "velto_desktop_lib::core";

// A server may pad its base64, so "abc=" and "abc" have to reduce to the same text. The result is
// a view into the caller's string, and a key made only of "=" becomes empty.
std::string_view without_padding(std::string_view key) {
  while (!key.empty() && key.back() == '=') key.remove_suffix(1);
  return key;
}

}  // namespace

std::optional<std::string> published_identity_key(const json& answer, const std::string& user_id,
                                                  const std::string& device_id) {
  if (!answer.is_object()) return std::nullopt;
  const auto all = answer.find("device_keys");
  if (all == answer.end() || !all->is_object()) return std::nullopt;
  const auto user = all->find(user_id);
  if (user == all->end() || !user->is_object()) return std::nullopt;
  const auto device = user->find(device_id);
  if (device == user->end()) return std::nullopt;
  // The device value has not been checked to be an object. Parsing throws on a wrong shape, for
  // example "keys": 5, and that counts as no published key.
  try {
    return matrix::crypto::parse_device_keys(*device).first_key_of("ed25519");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool identity_keys_match(std::string_view published, std::string_view local) {
  return without_padding(published) == without_padding(local);
}

net::awaitable<void> check_device_keys_after(shell::AppHandle* app, std::shared_ptr<matrix::Client> client,
                                             std::chrono::milliseconds delay) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(net::use_awaitable);

  const auto user = client->user_id();
  const auto device = client->device_id();
  if (!user || !device) co_return;
  const auto encryption = client->extension<matrix::crypto::Encryption>();
  if (!encryption) co_return;
  const std::string local = encryption->identity_ed25519();

  json answer;
  try {
    matrix::core::ApiRequest request;
    request.method = matrix::core::Method::post;
    request.path = {"_matrix", "client", "v3", "keys", "query"};
    // For user @me:example.org and device DEVICE this is {"device_keys": {"@me:example.org":
    // ["DEVICE"]}}, so only this one device is asked about.
    request.body = json{{"device_keys", {{user->str(), json::array({device->str()})}}}};
    answer = co_await client->request(std::move(request));
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on to whoever runs the task; other transport errors say nothing about
    // the key, so they end the check quietly.
    if (e.code() == net::error::operation_aborted) throw;
    co_return;
  } catch (const std::exception&) {
    co_return;
  }

  const auto published = published_identity_key(answer, user->str(), device->str());
  if (!published) {
    runtime::log::record_fields(runtime::log::Level::warn, kTarget, {{"device", device->str()}},
                                "server has no identity key for this device");
    co_return;
  }
  if (identity_keys_match(*published, local)) {
    runtime::log::record_fields(runtime::log::Level::info, kTarget, {{"device", device->str()}},
                                "device identity key matches the server");
    co_return;
  }
  runtime::log::record_fields(runtime::log::Level::error, kTarget,
                              {{"device", device->str()}, {"published", *published}, {"local", local}},
                              "device identity key mismatch");
  try {
    // The handle may be null, and then the log record is the only report.
    if (app) app->emit("device_keys_mismatch", nullptr);
  } catch (const std::exception&) {
    // The error line above already tells what happened.
  }
}

net::awaitable<void> check_device_keys(shell::AppHandle* app, std::shared_ptr<matrix::Client> client) {
  const std::chrono::milliseconds delay = std::chrono::seconds(5);
  co_await check_device_keys_after(app, std::move(client), delay);
}

}  // namespace velto
