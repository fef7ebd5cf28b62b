/*
 * Simulates the desktop shell in memory: windows, tray, dialogs and opened files are records that
 * a caller can inspect, and user actions are method calls. Work for the main loop goes into queue_
 * and runs only when run_pending or run_until is called, on the calling thread. Commands and
 * scheme requests go to the real routing and handlers, and their answers come back through that
 * queue. mutex_ guards the shared records and is not held while hooks, handlers or queued tasks
 * run, because these may call back into the app.
 */
#include "shell/headless/headless.hpp"

#include "shell/core/router.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace shell::headless {

// The main window exists, visible and focused, before any hook runs. The poster installed here
// captures this, so the object must stay at its address until the destructor replaces the poster
// with an empty one.
HeadlessApp::HeadlessApp(Builder builder, Context context) : builder_(std::move(builder)), context_(std::move(context)) {
  WindowState main;
  main.exists = true;
  main.visible = true;
  main.focused = true;
  windows_[context_.main_window.label] = main;
  runtime::set_main_poster([this](std::function<void()> fn) { post(std::move(fn)); });
}

HeadlessApp::~HeadlessApp() { runtime::set_main_poster({}); }

// Separate from construction, so the setup hook receives a complete app. Anything the hook posts
// waits until the queue is next run.
void HeadlessApp::start() {
  if (builder_.setup_hook) builder_.setup_hook(*this);
}

void HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  // Notified after the lock is released, so a waiter in run_until can take mutex_ at once.
  wake_.notify_all();
}

// Runs until the queue is empty, including tasks added by the tasks themselves: one task that
// posts another gives a result of 2. A task that keeps posting itself would stop this from
// returning.
std::size_t HeadlessApp::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return n;
      // The task is taken off the queue before it runs, and runs unlocked so that it can post. If
      // it throws, it is not run again and the tasks behind it stay queued.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}

// The condition is tested after the queue is drained and before the deadline is checked, so even a
// zero limit gets one full pass. The limit does not interrupt a task that is already running.
bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_pending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Work finished on other threads may change done() without posting anything: look again soon.
    std::unique_lock lock(mutex_);
    // Sleeps until a post, 5 ms or the deadline, whichever comes first: with nothing posted, a 12
    // ms limit waits about 5, 5 and 2 ms. The lock ends with the loop body, so the next
    // run_pending can take mutex_.
    wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                     [this] { return !queue_.empty(); });
  }
}

// Replaces any responder already set on the invoke, then routes it and runs the queue until the
// answer arrives. A negative answer is returned with ok false; only a missing answer throws.
HeadlessApp::InvokeResult HeadlessApp::invoke_with(Invoke invoke, std::string page_uri,
                                                   std::chrono::milliseconds limit) {
  // Shared ownership lets an answer that is already queued when the wait times out still write to
  // live storage after this method has returned.
  auto result = std::make_shared<std::optional<InvokeResult>>();
  auto result_mutex = std::make_shared<std::mutex>();
  // Answers may come from any thread; like the real bridge, they reach the page on the main loop.
  invoke.responder = Responder([this, result, result_mutex](bool ok, std::string text) {
    post([result, result_mutex, ok, text = std::move(text)] {
      std::lock_guard lock(*result_mutex);
      *result = InvokeResult{ok, text};
    });
  });
  core::Caller caller;
  caller.label = invoke.window;
  caller.page_uri = std::move(page_uri);
  // A copy of the call window's spec, taken under the lock. caller.call points at this local, so
  // it stays valid through the wait even if the window is closed meanwhile. For an unknown label,
  // or a window that is not a call window, it stays empty and the caller gets no call.
  std::optional<CallWindowSpec> call;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(invoke.window);
    if (it != windows_.end()) call = it->second.call;
  }
  if (call) caller.call = &*call;
  // Kept for the error text, since invoke is moved into the router.
  const std::string command = invoke.command;
  core::route_invoke(*this, builder_, caller, std::move(invoke));
  bool answered = run_until(
      [&] {
        std::lock_guard lock(*result_mutex);
        return result->has_value();
      },
      limit);
  if (!answered) throw std::runtime_error("no answer to " + command);
  std::lock_guard lock(*result_mutex);
  return **result;
}

HeadlessApp::InvokeResult HeadlessApp::invoke(const std::string& window, const std::string& command, Json args,
                                              std::string page_uri, std::chrono::milliseconds limit) {
  Invoke inv;
  inv.window = window;
  inv.command = command;
  inv.payload = std::move(args);
  return invoke_with(std::move(inv), std::move(page_uri), limit);
}

HeadlessApp::InvokeResult HeadlessApp::invoke_bytes(const std::string& window, const std::string& command,
                                                    std::string bytes, std::string page_uri) {
  Invoke inv;
  inv.window = window;
  inv.command = command;
  // Marks the request as raw bytes, carried in body in place of the JSON payload that invoke
  // fills.
  inv.bytes = true;
  inv.body = std::move(bytes);
  return invoke_with(std::move(inv), std::move(page_uri), std::chrono::seconds(20));
}

// Finds the handler by the text before the first colon, so "app:x" selects "app"; without a colon
// the whole string is taken as the scheme. The request is always a GET, and the wait for its
// answer works as in invoke_with.
SchemeResponse HeadlessApp::request_scheme(const std::string& uri, std::chrono::milliseconds limit) {
  auto colon = uri.find(':');
  std::string scheme = uri.substr(0, colon);
  const SchemeHandler* handler = nullptr;
  for (const auto& [name, h] : builder_.schemes)
    if (name == scheme) handler = &h;
  if (!handler) throw std::runtime_error("no handler for scheme " + scheme);
  auto result = std::make_shared<std::optional<SchemeResponse>>();
  auto result_mutex = std::make_shared<std::mutex>();
  SchemeResponder responder([this, result, result_mutex](SchemeResponse r) {
    post([result, result_mutex, r = std::move(r)]() mutable {
      std::lock_guard lock(*result_mutex);
      *result = std::move(r);
    });
  });
  (*handler)(*this, SchemeRequest{uri, "GET", {}}, responder);
  bool answered = run_until(
      [&] {
        std::lock_guard lock(*result_mutex);
        return result->has_value();
      },
      limit);
  if (!answered) throw std::runtime_error("no answer to " + uri);
  SchemeResponse response;
  {
    std::lock_guard lock(*result_mutex);
    response = std::move(**result);
  }
  // A streamed answer is recorded as the body it streamed; a producer that fails shows here as the
  // failure of the request.
  if (response.stream) {
    // Moved out and cleared, so the caller gets a plain body with no producer left to run. Chunks
    // are appended to whatever body the response already had. Reading happens after the wait, so
    // limit does not cover it.
    auto stream = std::move(response.stream);
    response.stream = nullptr;
    try {
      while (auto chunk = stream()) response.body += *chunk;
    } catch (const std::exception&) {
      // The producer's own exception stays nested inside this one, so the cause can still be
      // recovered.
      std::throw_with_nested(std::runtime_error("the answer to " + uri + " was cut short"));
    }
  }
  return response;
}

core::ServedAsset HeadlessApp::request_asset(const std::string& path) const { return core::serve_asset(context_, path); }

// Application hooks come first, then those registered for the event's label. An exception from a
// hook is not caught here: it skips the remaining hooks and reaches whoever dispatched the event.
void HeadlessApp::dispatch_window_event(WindowEvent& event) {
  for (auto& hook : builder_.window_event_hooks) hook(*this, event);
  // Copied under the lock and run without it, so a hook can register further hooks or close
  // windows without deadlock.
  std::vector<WindowEventHook> hooks;
  {
    std::lock_guard lock(mutex_);
    auto it = window_hooks_.find(event.label());
    if (it != window_hooks_.end()) hooks = it->second;
  }
  for (auto& hook : hooks) hook(*this, event);
}

// The order matters: close_requested goes out while the window still exists and can stop
// everything; the destroyed event goes out once it is gone; the window's hooks are removed last,
// because they must still receive that event. An unknown label raises no events, so a repeated
// close does nothing.
void HeadlessApp::close_now(const std::string& label) {
  if (!has_window(label)) return;
  WindowEvent request(WindowEvent::Kind::close_requested, label);
  dispatch_window_event(request);
  if (request.close_prevented()) return;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  WindowEvent destroyed(WindowEvent::Kind::destroyed, label);
  dispatch_window_event(destroyed);
  std::lock_guard lock(mutex_);
  window_hooks_.erase(label);
}

// Closes at once, on the calling thread, while close_window queues the same work.
void HeadlessApp::user_close(const std::string& label) { close_now(label); }

void HeadlessApp::second_launch(std::vector<std::string> args, std::string cwd) {
  // Both the plugin flag and the callback are needed; otherwise the launch is ignored.
  if (builder_.plugin_single_instance && builder_.second_instance)
    builder_.second_instance(*this, std::move(args), std::move(cwd));
}

void HeadlessApp::tray_menu_click(const std::string& item_id) {
  // The handler is copied out so that it runs unlocked and may replace the tray it belongs to. A
  // missing tray throws, but a tray without a handler ignores the click.
  std::function<void(AppHandle&, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) throw std::runtime_error("no tray");
    handler = tray_->on_menu;
  }
  if (handler) handler(*this, item_id);
}

void HeadlessApp::tray_icon(const TrayIconEvent& event) {
  std::function<void(AppHandle&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) throw std::runtime_error("no tray");
    handler = tray_->on_icon_event;
  }
  if (handler) handler(*this, event);
}

void HeadlessApp::set_tray_available(bool available) {
  std::lock_guard lock(mutex_);
  // Decides whether hide_window really hides the main window or minimises it.
  tray_host_ = available;
}

void HeadlessApp::answer_message(bool ok) {
  std::lock_guard lock(mutex_);
  // Answers are used in the order given, one for each message dialog. A dialog that finds none
  // waiting gets false.
  message_answers_.push_back(ok);
}
void HeadlessApp::answer_open(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  // An empty optional queued here looks to the callback just like having no answer queued, but it
  // uses up one dialog's turn.
  open_answers_.push_back(std::move(paths));
}
void HeadlessApp::answer_save(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}
void HeadlessApp::fail_next_open(std::string error) {
  std::lock_guard lock(mutex_);
  // Holds a single error, shared by open_url and open_path: the first call to take it clears it,
  // and setting another before then replaces it.
  next_open_error_ = std::move(error);
}

HeadlessApp::WindowState HeadlessApp::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // An unknown label gives a default WindowState rather than an error; a known one gives a copy
  // that later changes do not touch.
  return it == windows_.end() ? WindowState{} : it->second;
}
std::vector<std::pair<std::string, Json>> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<MessageDialog> HeadlessApp::message_dialogs() const {
  std::lock_guard lock(mutex_);
  return message_dialogs_;
}
std::vector<OpenDialog> HeadlessApp::open_dialogs() const {
  std::lock_guard lock(mutex_);
  return open_dialogs_;
}
std::vector<SaveDialog> HeadlessApp::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_;
}
std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> HeadlessApp::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}
std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::optional<TraySpec> HeadlessApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(3) followed by exit(0) leaves 3. It is only recorded, and queued
  // tasks can still run afterwards.
  if (!exit_code_) exit_code_ = code;
}

bool HeadlessApp::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

void HeadlessApp::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.visible = true;
}

void HeadlessApp::unminimize_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.minimized = false;
}

void HeadlessApp::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Visits every window so that focus moves away from the previous one. An unknown label therefore
  // leaves no window focused.
  for (auto& [l, w] : windows_) w.focused = (l == label);
}

void HeadlessApp::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Without a tray host a hidden main window could not be brought back: minimise it instead.
  if (label == context_.main_window.label && !tray_host_)
    it->second.minimized = true;
  else
    it->second.visible = false;
  // Applies to both branches: a main window without a tray host ends up minimised and unfocused,
  // yet still marked visible.
  it->second.focused = false;
}

void HeadlessApp::window_focused(const std::string& label, std::function<void(std::optional<bool>)> done) {
  std::optional<bool> focused;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) focused = it->second.focused;
  }
  // Called directly rather than posted, after the lock is released. An empty optional means there
  // is no such window, which differs from false for an unfocused one; done must be callable.
  done(focused);
}

void HeadlessApp::close_window(const std::string& label) {
  // Queued, so a hook or command that asks for a close finishes before the window disappears.
  post([this, label] { close_now(label); });
}

void HeadlessApp::eval_script(const std::string& label, std::string script) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // Scripts are recorded in order, not executed; those for an unknown label are dropped.
  if (it != windows_.end()) it->second.scripts.push_back(std::move(script));
}

// The label check and the insertion share one lock in the queued task, so of two requests for the
// same label the first creates the window and the second gets the error, leaving the existing
// state untouched.
void HeadlessApp::create_call_window(CallWindowSpec spec, Done done) {
  post([this, spec = std::move(spec), done = std::move(done)]() mutable {
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      taken = windows_.count(spec.label) > 0;
      if (!taken) {
        WindowState w;
        w.exists = true;
        w.visible = true;
        w.focused = true;
        // Stored with the window so that invoke_with can tell the router which call its commands
        // come from.
        w.call = spec;
        windows_[spec.label] = std::move(w);
      }
    }
    if (!done) return;
    if (taken)
      done("a window with label `" + spec.label + "` already exists");
    else
      done(std::nullopt);
  });
}

void HeadlessApp::on_window_event(const std::string& label, WindowEventHook hook) {
  std::lock_guard lock(mutex_);
  // Hooks are kept by label whether or not the window exists yet, so they can be registered ahead
  // of its creation.
  window_hooks_[label].push_back(std::move(hook));
}

void HeadlessApp::create_tray(TraySpec spec) {
  // Checked before anything changes, so a rejected spec leaves the current tray in place. An
  // accepted one replaces it.
  if (spec.id.empty()) throw Error("tray icon needs an id");
  std::lock_guard lock(mutex_);
  tray_ = std::move(spec);
}

bool HeadlessApp::tray_available() const {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

// The answer is chosen when the dialog is requested, not when the callback runs, so answers pair
// with dialogs in call order. An answer is used up even if there is no callback.
void HeadlessApp::message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    message_dialogs_.push_back(dialog);
    if (!message_answers_.empty()) {
      ok = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  if (done) post([done, ok] { done(ok); });
}

void HeadlessApp::open_dialog(OpenDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    open_dialogs_.push_back(dialog);
    if (!open_answers_.empty()) {
      answer = open_answers_.front();
      open_answers_.pop_front();
    }
  }
  // Posted, so the callback never runs inside the open_dialog call, even when an answer was
  // already waiting.
  if (done) post([done, answer] { done(answer); });
}

void HeadlessApp::save_dialog(SaveDialog dialog, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    save_dialogs_.push_back(dialog);
    if (!save_answers_.empty()) {
      answer = save_answers_.front();
      save_answers_.pop_front();
    }
  }
  if (done) post([done, answer] { done(answer); });
}

void HeadlessApp::open_url(std::string url, Done done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    // Taking the error also clears it, so one failure affects one call. A failed URL is not added
    // to opened_urls_.
    error = std::exchange(next_open_error_, std::nullopt);
    if (!error) opened_urls_.push_back(url);
  }
  if (done) post([done, error] { done(error); });
}

void HeadlessApp::open_path(std::filesystem::path path, Done done) {
  std::optional<std::string> error;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // An error from the file system takes precedence and leaves the prepared next_open_error_ for a
  // later call. In either case of failure the path is not recorded.
  if (ec) error = ec.message();
  {
    std::lock_guard lock(mutex_);
    if (!error) error = std::exchange(next_open_error_, std::nullopt);
    if (!error) opened_paths_.push_back(path);
  }
  if (done) post([done, error] { done(error); });
}

void HeadlessApp::notify(Notification notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(std::move(notification));
}

void HeadlessApp::emit_to_pages(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  // The payload is parsed before it is stored, so events() returns JSON values rather than text.
  events_.emplace_back(std::string(event), Json::parse(payload_json));
}

}  // namespace shell::headless
