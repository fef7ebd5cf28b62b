/*
 * Tests engine construction and the session slot with a null application handle, so no shell is
 * needed. The first test covers the derived paths, the owner-only directory and two unusable
 * directories: an unresolved one, which throws, and one that cannot be created, which does not.
 * The second fills and empties the slot under the write lock, as the engine requires, and watches
 * what current_session gives.
 */
#include "src/core/engine.hpp"

#include <gtest/gtest.h>

#include "runtime/executor.hpp"

using namespace velto;

namespace {
std::string session_error(Engine& engine) {
  try {
    runtime::block_on(current_session(engine));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "signed in";
}
}  // namespace

TEST(Engine, PathsAndUnresolvableDataDirectory) {
  // The process id keeps parallel runs apart, and the extra level makes engine_new create a
  // missing parent too.
  auto dir = std::filesystem::temp_directory_path() / ("velto-engine-" + std::to_string(::getpid())) / "nested";
  std::filesystem::remove_all(dir.parent_path());
  auto engine = engine_new(nullptr, dir);
  EXPECT_EQ(engine->data_dir, dir);
  EXPECT_EQ(engine->session_path, dir / "session.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir.parent_path());

  try {
    engine_new(nullptr, std::nullopt);
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "app data dir");
  }
  // A directory that cannot be created does not stop construction.
  EXPECT_NO_THROW(engine_new(nullptr, std::filesystem::path("/proc/velto-cannot-exist")));
}

TEST(Engine, CurrentSessionFollowsTheSlot) {
  auto engine = engine_new(nullptr, std::filesystem::temp_directory_path() / "velto-engine-slot");
  EXPECT_EQ(session_error(*engine), "not signed in");

  auto first = std::make_shared<EngineSession>();
  runtime::block_on([](Engine& e, std::shared_ptr<EngineSession> s) -> runtime::awaitable<void> {
    auto guard = co_await e.session_lock.write();
    e.session = std::move(s);
  }(*engine, first));
  auto held = runtime::block_on(current_session(*engine));
  EXPECT_EQ(held, first);

  // Taking the session out leaves earlier holders with their record; later callers fail.
  runtime::block_on([](Engine& e) -> runtime::awaitable<void> {
    auto guard = co_await e.session_lock.write();
    e.session.reset();
  }(*engine));
  EXPECT_EQ(session_error(*engine), "not signed in");
  // The count goes to 1 with first, 2 with the slot and 3 with held; resetting the slot brings it
  // back to 2.
  EXPECT_EQ(held.use_count(), 2);  // `held` and `first`
}
