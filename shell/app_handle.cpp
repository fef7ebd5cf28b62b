/*
 * Backs the shell's application handle: it checks event names, reads the configuration, finds the
 * data and temporary directories, and delivers events. An event goes first to the pages as JSON
 * text, then to the in-process listeners registered under exactly that name. The listener table is
 * shared between threads and guarded by listeners_mutex_. The free functions at the end turn the
 * handle's callback-style calls into awaitables, all by way of await_callback, so a task can wait
 * for an answer without blocking a thread.
 */
#include "shell/shell.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace shell {

namespace fs = std::filesystem;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The walk below needs valid UTF-8, so this check must come first. With an explicit length it
  // also rejects embedded NUL bytes. Letters and digits of any script pass: "é:1" is valid, "a b"
  // is not.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  const char* p = name.data();
  const char* end = name.data() + name.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

Context context_from_config(std::string_view config_json) {
  Context c;
  // Keys read with at() are required. Those read with value() fall back to a default when absent,
  // but a present value of the wrong type still throws. The package is read before the window
  // because the title defaults to the product name.
  try {
    auto j = Json::parse(config_json);
    const auto& pkg = j.at("package");
    c.package.product_name = pkg.at("productName").get<std::string>();
    c.package.version = pkg.at("version").get<std::string>();
    c.package.identifier = pkg.at("identifier").get<std::string>();
    c.package.description = pkg.value("description", "");
    c.package.name = pkg.value("name", "");
    const auto& w = j.at("mainWindow");
    c.main_window.label = w.value("label", "main");
    c.main_window.url = w.value("url", "index.html");
    c.main_window.title = w.value("title", c.package.product_name);
    c.main_window.width = w.value("width", 1180);
    c.main_window.height = w.value("height", 780);
    c.main_window.min_width = w.value("minWidth", 900);
    c.main_window.min_height = w.value("minHeight", 520);
    c.main_window.center = w.value("center", true);
    c.csp = j.at("security").at("csp").get<std::string>();
    const auto& cap = j.at("capability");
    c.capability.identifier = cap.value("identifier", "");
    c.capability.windows = cap.at("windows").get<std::vector<std::string>>();
    c.capability.local = cap.value("local", true);
    c.capability.allow = cap.at("allow").get<std::vector<std::string>>();
    c.capability.opener_scope = cap.value("openerScope", std::vector<std::string>{});
  } catch (const Json::exception& e) {
    // Syntax errors, missing keys and wrong types all derive from Json::exception, so the caller
    // sees one Error for each of them.
    throw Error(std::string("invalid shell configuration: ") + e.what());
  }
  return c;
}

fs::path AppHandle::app_data_dir() const {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid and must be ignored.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute()) throw Error("unknown path");
    base = fs::path(home) / ".local" / "share";
  }
  const auto& id = context().package.identifier;
  if (id.empty()) throw Error("unknown path");
  fs::path dir = base / id;
  std::error_code ec;
  // The error code is not checked here: if the base is still missing, the mkdir below fails with
  // something other than EEXIST and throws.
  fs::create_directories(base, ec);
  // Creating the last level with mode 0700 means it is owner-only from the start. EEXIST may also
  // stand for a file or a symbolic link, so lstat, which does not follow links, then insists on a
  // real directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error("unknown path");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("unknown path");
  // An existing directory of ours is brought back to owner-only.
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

fs::path AppHandle::temp_dir() const {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

bool AppHandle::emit(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return false;
  // Invalid UTF-8 in a string becomes U+FFFD here; the default error handler would throw instead.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  emit_to_pages(event, text);
  // Handlers are collected as shared pointers under the lock and called after its release. A
  // handler may therefore call listen or unlisten without deadlock, and one removed in the
  // meantime stays alive, though it may still run for this event.
  std::vector<std::shared_ptr<std::function<void(const Json&)>>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  for (auto& t : targets) (*t)(payload);
  return true;
}

// Takes a payload that is already serialized. The pages get the text as it stands, and it is
// parsed only when a listener matches. That parse does not throw: malformed text gives a discarded
// value.
bool AppHandle::emit_text(std::string_view event, const std::string& payload_json) {
  if (!valid_event_name(event)) return false;
  emit_to_pages(event, payload_json);
  std::vector<std::shared_ptr<std::function<void(const Json&)>>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  if (targets.empty()) return true;
  const Json plain = Json::parse(payload_json, nullptr, false);
  for (auto& t : targets) (*t)(plain);
  return true;
}

// The pages see the keys in the payload's own order. Listeners take Json, so the text is parsed
// back into that type for them.
bool AppHandle::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return false;
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  emit_to_pages(event, text);
  std::vector<std::shared_ptr<std::function<void(const Json&)>>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  if (targets.empty()) return true;
  const Json plain = Json::parse(text, nullptr, false);
  for (auto& t : targets) (*t)(plain);
  return true;
}

AppHandle::ListenerId AppHandle::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  // The id is drawn under the same lock as the insertion, so concurrent calls get different ids.
  // The caller must keep it to unlisten.
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event),
                                        std::make_shared<std::function<void(const Json&)>>(std::move(handler))));
  return id;
}

void AppHandle::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  // Erasing an id that is unknown or already removed does nothing.
  listeners_.erase(id);
}

namespace {
namespace asio = boost::asio;

// Bridges a callback-style operation (answered on the main thread) back to the awaiting task. The
// initiation captures plain pointers into this frame only (g++ 12 may destroy non-trivial
// temporaries of a co_await expression twice).
template <typename Result, typename Start>
runtime::awaitable<Result> await_callback(Start start) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Start* start_ptr = &start;
  asio::any_io_executor* ex_ptr = &ex;
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
      [start_ptr, ex_ptr](auto handler) {
        // The completion handler can only be moved, while a std::function callback must be
        // copyable, hence the shared pointer. The handler is moved out when used, so start must
        // call finish exactly once: without a call the task never resumes.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        (*start_ptr)([shared, ex = *ex_ptr](std::exception_ptr error, Result value) {
          // Posting resumes the task on its own executor instead of inside the callback. A
          // non-null error is rethrown there by the co_await.
          asio::post(ex, [shared, error, value = std::move(value)]() mutable {
            std::move(*shared)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable);
  co_return result;
}
}  // namespace

runtime::awaitable<void> open_url(AppHandle& app, std::string url) {
  // The lambda moves url out when it runs, so it is good for a single call, which is what
  // await_callback makes.
  auto start = [&app, url = std::move(url)](auto finish) mutable {
    app.open_url(std::move(url), [finish](std::optional<std::string> error) {
      // The true only fills the bool result slot; the outcome is either a plain return or the
      // Error.
      finish(error ? std::make_exception_ptr(Error(*error)) : nullptr, true);
    });
  };
  co_await await_callback<bool>(std::move(start));
}

runtime::awaitable<void> open_path(AppHandle& app, std::filesystem::path p) {
  auto start = [&app, p = std::move(p)](auto finish) mutable {
    app.open_path(std::move(p), [finish](std::optional<std::string> error) {
      finish(error ? std::make_exception_ptr(Error(*error)) : nullptr, true);
    });
  };
  co_await await_callback<bool>(std::move(start));
}

runtime::awaitable<bool> message_dialog(AppHandle& app, MessageDialog dialog) {
  auto start = [&app, dialog = std::move(dialog)](auto finish) mutable {
    // The error is null in both cases, so a negative answer comes back as false, not as an
    // exception.
    app.message_dialog(std::move(dialog), [finish](bool ok) { finish(nullptr, ok); });
  };
  bool ok = co_await await_callback<bool>(std::move(start));
  co_return ok;
}

runtime::awaitable<std::optional<bool>> window_focused(AppHandle& app, std::string label) {
  auto start = [&app, label = std::move(label)](auto finish) mutable {
    // An empty optional is passed on as a normal result, so the caller must test it before reading
    // the bool.
    app.window_focused(label, [finish](std::optional<bool> focused) { finish(nullptr, focused); });
  };
  std::optional<bool> focused = co_await await_callback<std::optional<bool>>(std::move(start));
  co_return focused;
}

}  // namespace shell
