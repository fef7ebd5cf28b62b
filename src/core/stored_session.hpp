#pragma once
// The stored session: what brings the user back signed in after a restart. One JSON record in the
// desktop's credential store, or, when that cannot hold it, in an owner-only session file in the
// application data directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "matrix/auth/session.hpp"
#include "src/core/credential_store.hpp"

namespace matrix {
class Client;
}

namespace velto {

struct Engine;

// access_token, refresh_token and passphrase are secrets: never log or show them.
struct StoredSession {
  std::string homeserver;
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;
  std::string store_dir;
  std::string passphrase;

  bool operator==(const StoredSession&) const = default;
};

// The compact JSON text, all eight keys in field order, none written as null.
std::string stored_session_to_json(const StoredSession& record);
// Strict reading: keys in any order, unknown keys skipped, the two optional keys may be absent or
// null; a missing required key, a repeated key, a wrong type, trailing text or a store_dir that is
// not a store name (43 URL-safe base64 characters) gives none.
std::optional<StoredSession> parse_stored_session(std::string_view text);

// True for a valid store directory name: exactly 43 characters of the URL-safe base64 alphabet.
bool is_store_name(std::string_view name);

// The places the record is kept. The credential store defaults to the Secret Service; tests swap it.
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

inline constexpr const char* kCredentialService = "org.velto.Velto";
inline constexpr const char* kCredentialUser = "session";

// Blocking (credential store and file I/O): call them on the blocking pool. Writes are serialised
// with each other. The session file is read only when it is a regular file of this user that
// nobody else can read.
void save_stored_session(const std::filesystem::path& session_path, const StoredSession& record);
std::optional<StoredSession> load_stored_session(const std::filesystem::path& session_path);
void delete_stored_session(const std::filesystem::path& session_path);

// Puts a session's renewed tokens into the stored record, keeping its other fields; false (and
// nothing written) when no record is stored or it belongs to another user or device.
bool save_renewed_tokens(const std::filesystem::path& session_path, const matrix::auth::Session& session);
// Deletes the stored record only when it is this user's on this device, and returns it.
std::optional<StoredSession> delete_stored_session_of(const std::filesystem::path& session_path,
                                                      std::string_view user_id, std::string_view device_id);

// Makes the record from a freshly signed-in client and saves it: "no session" when the client is
// not signed in.
void persist_session(const Engine& engine, const matrix::Client& client, std::optional<std::string> oauth_client_id,
                     const std::string& store_name, const std::string& passphrase);

// Keeps the stored tokens current: on every renewal the client announces, the stored record gets
// the client's new tokens. Ends when the subscription closes or falls behind.
boost::asio::awaitable<void> save_refreshed_tokens(std::filesystem::path session_path,
                                                   matrix::auth::SessionChangeReceiver changes,
                                                   std::shared_ptr<matrix::Client> client);

}  // namespace velto
