#pragma once
// The life of a signed-in session: starting it after a sign-in or restore, the own profile, and
// the commands that begin and end sessions.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "runtime/sync.hpp"
#include "src/lib/commands.hpp"

namespace matrix {
class Client;
}

namespace velto {

struct Engine;
struct EngineSession;

// Who is signed in on which device, with the server's display name and avatar.
struct AccountProfile {
  std::string user_id;
  std::string device_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;  // a media key
};

nlohmann::ordered_json account_profile_json(const AccountProfile& profile);

// The profile from the client's session and one profile request; never fails: what the server
// does not deliver stays empty.
boost::asio::awaitable<AccountProfile> fetch_own_profile(std::shared_ptr<matrix::Client> client);
// The same from the server's answer (for the parts that do not need the network).
AccountProfile own_profile_from(const matrix::Client& client, const nlohmann::json& fields);

// Sign-ins, restores and sign-outs hold this while they change who is signed in, so two of them
// never open the same account store twice or race each other into the session slot.
runtime::AsyncMutex& sign_in_mutex();

// Puts a signed-in client into the engine's slot, starts its background work and sync, and
// returns the profile.
boost::asio::awaitable<AccountProfile> start_session(Engine& engine, std::shared_ptr<matrix::Client> client);

// Ends a session taken out of the engine's slot: sync and the encryption's key requests have
// stopped when it returns, and every other task the session started is aborted. Signs nothing out
// and deletes nothing.
boost::asio::awaitable<void> stop_session(EngineSession& session);

// Commands.
boost::asio::awaitable<std::string> cmd_discover(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_login_password(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_restore(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_logout(std::shared_ptr<Engine> engine, CommandCall call);
boost::asio::awaitable<std::string> cmd_me(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
