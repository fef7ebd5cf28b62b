#pragma once
// The engine: the application state every command reaches. It knows where the program keeps its
// files and holds the signed-in session, if there is one, behind a fair asynchronous read-write
// lock (a waiting writer holds back readers that arrive after it).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shell/shell.hpp"

namespace matrix {
class Client;
namespace sync {
class SyncService;
}
namespace roomlist {
class RoomListService;
}
namespace spaces {
class SpaceService;
}
}  // namespace matrix

namespace velto {

// A value behind its own asynchronous mutex: `auto g = co_await x.mutex.lock(); x.value...`.
template <typename T>
struct Guarded {
  runtime::AsyncMutex mutex;
  T value;
};

// One signed-in session. Always held through a shared handle: the engine's slot holds one, every
// operation that obtained it through current_session another. Releasing the last reference
// detaches (does not abort) the tasks whose handles it holds.
struct EngineSession {
  // The signed-in client and its sync service; set when the record is made, never replaced.
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::SyncService> sync_service;
  // The live room list over sync, and the user's spaces; set with the sync service.
  std::shared_ptr<matrix::roomlist::RoomListService> room_list_service;
  std::shared_ptr<matrix::spaces::SpaceService> space_service;
  // The desktop-notification handler registered on the client; sign-out removes it.
  std::optional<std::uint64_t> notification_handler;
  // Join handles of the session's background tasks; sign-out aborts them.
  Guarded<std::vector<runtime::TaskHandle>> task_list;
  // View id -> the tasks relaying a view's typing users.
  Guarded<std::unordered_map<std::string, std::vector<runtime::TaskHandle>>> typing_map;
  // Room id -> the task sharing the live location in that room.
  Guarded<std::unordered_map<std::string, runtime::TaskHandle>> live_location_map;
};

// The application data directory could not be resolved; the program cannot start.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Engine : std::enable_shared_from_this<Engine> {
  // The shell's application handle; the shell owns it for the life of the process.
  shell::AppHandle* app = nullptr;
  std::filesystem::path data_dir;      // the per-user application data directory
  std::filesystem::path session_path;  // data_dir / "session.json"

  // The session slot: empty while nobody is signed in. Touch `session` only while holding
  // `session_lock` (read to copy the reference, write to replace it).
  runtime::AsyncRwLock session_lock;
  std::shared_ptr<EngineSession> session;
};

// Builds the engine over the application data directory that `app` resolves; throws EngineError
// "app data dir" when it cannot be resolved. Creating the directory may fail silently: whatever
// writes below it later reports its own error.
std::shared_ptr<Engine> engine_new(shell::AppHandle& app);
// The same with the directory given (nullopt: unresolvable).
std::shared_ptr<Engine> engine_new(shell::AppHandle* app, std::optional<std::filesystem::path> data_dir);

// A new reference to the signed-in session; throws std::runtime_error "not signed in".
boost::asio::awaitable<std::shared_ptr<EngineSession>> current_session(Engine& engine);
// The client of the signed-in session; the same "not signed in" error.
boost::asio::awaitable<std::shared_ptr<matrix::Client>> current_client(Engine& engine);

}  // namespace velto
