/*
 * Builds the engine around its data directory and hands out the signed-in session. Both engine_new
 * overloads end in the same construction, and current_client goes through current_session, so the
 * "not signed in" error is raised in one place.
 */
#include "src/core/engine.hpp"

#include <system_error>

#include "matrix/client.hpp"
#include "matrix/sync/sync_service.hpp"

namespace velto {

std::shared_ptr<Engine> engine_new(shell::AppHandle* app, std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) throw EngineError("app data dir");
  std::error_code ignored;
  std::filesystem::create_directories(*data_dir, ignored);
  std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
  auto engine = std::make_shared<Engine>();
  engine->app = app;
  engine->data_dir = *data_dir;
  engine->session_path = *data_dir / "session.json";
  return engine;
}

std::shared_ptr<Engine> engine_new(shell::AppHandle& app) {
  std::optional<std::filesystem::path> dir;
  // A shell error leaves dir empty, which the other overload turns into EngineError.
  try {
    dir = app.app_data_dir();
  } catch (const shell::Error&) {
  }
  return engine_new(&app, std::move(dir));
}

boost::asio::awaitable<std::shared_ptr<EngineSession>> current_session(Engine& engine) {
  std::shared_ptr<EngineSession> session;
  {
    // The lock covers only the copy; the caller's own reference then keeps the session alive even
    // if the slot is emptied.
    auto guard = co_await engine.session_lock.read();
    session = engine.session;
  }
  if (!session) throw std::runtime_error("not signed in");
  co_return session;
}

boost::asio::awaitable<std::shared_ptr<matrix::Client>> current_client(Engine& engine) {
  auto session = co_await current_session(engine);
  co_return session->client;
}

}  // namespace velto
