/*
 * Wires the program together. assemble_builder only registers callbacks; the log, engine and tray
 * come into being when the shell runs the setup hook, which also publishes the application handle
 * the invoke handler reads. The context is built separately from the embedded assets, on a
 * short-lived thread whose result is handed back through a job on the caller's stack.
 */
#include "src/lib/setup.hpp"

#include <pthread.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "frontend/assets.hpp"
#include "src/core/engine.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/logging.hpp"
#include "src/lib/window.hpp"
#include "src/media/media_protocol.hpp"

namespace velto {

void setup_app(shell::AppHandle& app) {
  std::optional<std::filesystem::path> data_dir;
  try {
    data_dir = app.app_data_dir();
  } catch (const shell::Error&) {
    // Logging falls back to the temporary directory; the engine below then stops the start.
  }
  init_logging(data_dir, app.context().package.version);
  app.manage(engine_new(&app, data_dir));
  app.create_tray(tray_spec(app.context()));
}

namespace {
// The running application, known from the setup hook on; invocations arrive only after it.
std::atomic<shell::AppHandle*> running_app{nullptr};
}  // namespace

shell::Builder assemble_builder() {
  shell::Builder builder;
  builder.single_instance(on_second_instance)
      .notification_plugin()
      .opener_plugin()
      .dialog_plugin()
      .setup([](shell::AppHandle& app) {
        // The invoke handler is passed no application handle, so it depends on this pointer, which
        // is stored before the rest of the set-up runs.
        running_app = &app;
        setup_app(app);
      })
      .on_window_event(on_window_event)
      .register_async_scheme("media", velto::media_protocol_handler)
      .invoke_handler([](shell::Invoke invoke) -> bool {
        shell::AppHandle* app = running_app.load();
        // Until the setup hook has run there is no application to dispatch to, and the invocation
        // is reported as not handled.
        if (app == nullptr) return false;
        return dispatch_command(*app, std::move(invoke));
      });
  return builder;
}

shell::Context shell_build_context() {
  shell::Context context = shell::context_from_config(assets::shell_config_json());
  // Captures nothing, so it can outlive this function. Each call decompresses the asset anew, and
  // an unknown path gives nothing.
  context.assets.get = [](std::string_view path) -> std::optional<shell::Asset> {
    const assets::Asset* asset = assets::find(path);
    if (asset == nullptr) return std::nullopt;
    return shell::Asset{assets::decompress(*asset), std::string(asset->content_type)};
  };
  context.assets.global_script_hash = std::string(assets::global_script_hash());
  if (const assets::Asset* logo = assets::find("/velto.png")) context.window_icon_png = assets::decompress(*logo);
  return context;
}

namespace {

// Carries the result out of the thread: either `context` is set or the build failed and `error`
// says why.
struct ContextJob {
  std::optional<shell::Context> context;
  std::string error;
};

// No exception may leave a thread's start routine, as that would end the process before the caller
// could print the reason.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = shell_build_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

shell::Context build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // pthread calls return the error number instead of setting errno, so `rc` holds the first
  // failure and is what gets printed. A refused stack size skips the creation.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  pthread_setname_np(thread, "shell-context");
  // Waiting here keeps `job` alive for as long as the thread uses it, and makes the thread's
  // writes visible without a lock.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "creating the generated shell context failed during creation: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace velto
