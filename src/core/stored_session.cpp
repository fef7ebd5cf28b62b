#include "src/core/stored_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "matrix/client.hpp"
#include "runtime/executor.hpp"
#include "runtime/log.hpp"
#include "src/core/engine.hpp"

namespace velto {

namespace {

constexpr const char* kTarget = "velto_desktop_lib::core::stored_session";

std::mutex store_mutex;
std::shared_ptr<CredentialStore> current_store;

// Writes `text` to `path` owner-only, replacing the old file in one step.
void write_owner_only(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  auto temp = path;
  temp += ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), temp.string());
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(error, std::generic_category(), temp.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), temp.string());
  }
  std::filesystem::rename(temp, path);
}

// The session file's text, or none when it is missing or unreadable. Only a regular file that
// this user owns and nobody else can read counts: a symbolic link is not followed (sign-out would
// delete the link and leave the secrets in its target), and a FIFO or device is not read.
std::optional<std::string> read_session_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) VLOG_WARN(kTarget, "ignoring the session file {}: it is a symbolic link", path.string());
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::string> refused;
  if (::fstat(fd, &info) != 0)
    refused = "it cannot be examined";
  else if (!S_ISREG(info.st_mode))
    refused = "it is not a regular file";
  else if (info.st_uid != ::getuid())
    refused = "it belongs to another user";
  else if ((info.st_mode & 077) != 0)
    refused = "other users can read it";
  if (refused) {
    ::close(fd);
    VLOG_WARN(kTarget, "ignoring the session file {}: {}", path.string(), *refused);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Every write of the stored session (save, delete, the token re-save) runs under this lock, so a
// re-save that read the record cannot write it back after sign-out deleted it.
std::mutex& writes_mutex() {
  static std::mutex mutex;
  return mutex;
}

void save_unlocked(const std::filesystem::path& session_path, const StoredSession& record) {
  const std::string text = stored_session_to_json(record);
  auto store = credential_store();
  if (store->set(kCredentialService, kCredentialUser, text) &&
      store->get(kCredentialService, kCredentialUser) == text) {
    std::error_code ignored;
    std::filesystem::remove(session_path, ignored);
    return;
  }
  VLOG_WARN(kTarget, "the credential store cannot hold the session; keeping it in an owner-only file instead");
  // An entry the store may still hold (say, from before) would win over the file at the next
  // start and bring back old tokens.
  store->remove(kCredentialService, kCredentialUser);
  write_owner_only(session_path, text);
}

void delete_unlocked(const std::filesystem::path& session_path) {
  credential_store()->remove(kCredentialService, kCredentialUser);
  std::error_code ignored;
  std::filesystem::remove(session_path, ignored);
}

}  // namespace

bool is_store_name(std::string_view name) {
  if (name.size() != 43) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string stored_session_to_json(const StoredSession& r) {
  nlohmann::ordered_json j;
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j["homeserver"] = r.homeserver;
  j["user_id"] = r.user_id;
  j["device_id"] = r.device_id;
  j["access_token"] = r.access_token;
  j["refresh_token"] = optional(r.refresh_token);
  j["oauth_client_id"] = optional(r.oauth_client_id);
  j["store_dir"] = r.store_dir;
  j["passphrase"] = r.passphrase;
  return j.dump();
}

std::optional<StoredSession> parse_stored_session(std::string_view text) {
  // Repeated keys of the record are refused, not silently merged.
  bool repeated = false;
  std::set<std::string> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || repeated) return std::nullopt;

  StoredSession r;
  auto required = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto optional = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!required("homeserver", r.homeserver) || !required("user_id", r.user_id) ||
      !required("device_id", r.device_id) || !required("access_token", r.access_token) ||
      !optional("refresh_token", r.refresh_token) || !optional("oauth_client_id", r.oauth_client_id) ||
      !required("store_dir", r.store_dir) || !required("passphrase", r.passphrase))
    return std::nullopt;
  // The store name becomes a path below "accounts": anything but a plain token is refused.
  if (!is_store_name(r.store_dir)) return std::nullopt;
  return r;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  current_store = std::move(store);
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(store_mutex);
  if (!current_store) current_store = secret_service_store();
  return current_store;
}

void save_stored_session(const std::filesystem::path& session_path, const StoredSession& record) {
  std::lock_guard lock(writes_mutex());
  save_unlocked(session_path, record);
}

std::optional<StoredSession> load_stored_session(const std::filesystem::path& session_path) {
  auto text = credential_store()->get(kCredentialService, kCredentialUser);
  if (!text) text = read_session_file(session_path);
  if (!text) return std::nullopt;
  return parse_stored_session(*text);
}

void delete_stored_session(const std::filesystem::path& session_path) {
  std::lock_guard lock(writes_mutex());
  delete_unlocked(session_path);
}

bool save_renewed_tokens(const std::filesystem::path& session_path, const matrix::auth::Session& session) {
  std::lock_guard lock(writes_mutex());
  auto record = load_stored_session(session_path);
  if (!record) return false;  // signed out meanwhile: nothing to bring up to date
  // Another account's record (a sign-in after this session ended) is not this session's to touch.
  if (record->user_id != session.user_id.str() || record->device_id != session.device_id.str()) return false;
  record->access_token = session.access_token;
  record->refresh_token = session.refresh_token;
  save_unlocked(session_path, *record);
  return true;
}

std::optional<StoredSession> delete_stored_session_of(const std::filesystem::path& session_path,
                                                      std::string_view user_id, std::string_view device_id) {
  std::lock_guard lock(writes_mutex());
  auto record = load_stored_session(session_path);
  if (!record || record->user_id != user_id || record->device_id != device_id) return std::nullopt;
  delete_unlocked(session_path);
  return record;
}

void persist_session(const Engine& engine, const matrix::Client& client, std::optional<std::string> oauth_client_id,
                     const std::string& store_name, const std::string& passphrase) {
  auto session = client.session();
  if (!session) throw std::runtime_error("no session");
  StoredSession record;
  record.homeserver = client.homeserver().str();
  record.user_id = std::string(session->user_id.str());
  record.device_id = std::string(session->device_id.str());
  record.access_token = session->access_token;
  record.refresh_token = session->refresh_token;
  record.oauth_client_id = std::move(oauth_client_id);
  record.store_dir = store_name;
  record.passphrase = passphrase;
  save_stored_session(engine.session_path, record);
}

boost::asio::awaitable<void> save_refreshed_tokens(std::filesystem::path session_path,
                                                   matrix::auth::SessionChangeReceiver changes,
                                                   std::shared_ptr<matrix::Client> client) {
  for (;;) {
    auto received = co_await changes.next();
    if (received.status == runtime::StreamStatus::closed) co_return;
    // A receiver that fell behind may have missed a renewal: saving the client's current tokens
    // covers it, where giving up would leave stale tokens stored for the rest of the session.
    if (received.status == runtime::StreamStatus::item &&
        received.value != matrix::auth::SessionChange::tokens_refreshed)
      continue;
    auto session = client->session();
    if (!session) continue;
    co_await runtime::blocking([&] {
      try {
        save_renewed_tokens(session_path, *session);
      } catch (const std::exception&) {
        // The next renewal tries again.
      }
    });
  }
}

}  // namespace velto
