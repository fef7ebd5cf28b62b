#pragma once
// Once per session start: is the identity key the server publishes for this device the one our
// encryption machine holds? A difference is logged and told to the page ("device_keys_mismatch");
// nothing is repaired.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace matrix {
class Client;
}
namespace shell {
class AppHandle;
}

namespace velto {

// The Ed25519 key the /keys/query answer publishes for this user's device: the first "ed25519:"
// entry of its keys in key-id order, as sent. nullopt when the user, the device or such a key is
// missing, or the device's object does not parse.
std::optional<std::string> published_identity_key(const nlohmann::json& answer, const std::string& user_id,
                                                  const std::string& device_id);

// Equal once trailing "=" are removed from both.
bool identity_keys_match(std::string_view published, std::string_view local);

// Waits `delay`, then compares once. An app handle must outlive the task (the shell's does).
boost::asio::awaitable<void> check_device_keys_after(shell::AppHandle* app, std::shared_ptr<matrix::Client> client,
                                                     std::chrono::milliseconds delay);
// The same after 5 seconds; started detached by start_session.
boost::asio::awaitable<void> check_device_keys(shell::AppHandle* app, std::shared_ptr<matrix::Client> client);

}  // namespace velto
