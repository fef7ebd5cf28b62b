#pragma once
// A signed-in session (who, on which device, with which tokens) and the broadcast of its
// changes: subscribers learn when the library renewed the tokens (so the app can save them
// again) and when the server stopped accepting them.
#include "matrix/core/ids.hpp"
#include "runtime/broadcast.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace matrix::auth {

// The tokens are secrets: never log or show them.
struct Session {
  UserId user_id;
  DeviceId device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

enum class SessionChange {
  tokens_refreshed,  // the access (and maybe refresh) token was renewed; read the new ones from the client
  unknown_token,     // the server refused the access token and it could not be renewed
};

// The broadcast of session changes, owned by the client; destroying it ends every subscription.
// A subscriber told "lagged" may have missed a renewal and re-reads the client's session.
using SessionChanges = runtime::Broadcast<SessionChange>;
using SessionChangeReceiver = runtime::Subscriber<SessionChange>;
inline constexpr std::size_t session_changes_capacity = 16;

}  // namespace matrix::auth
