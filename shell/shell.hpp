#pragma once
// Everything the application takes from the webview shell: an application builder, the handle the
// application holds while running (windows, events, dialogs, opener, notifications, tray, state,
// paths), and the records that cross between them. Two implementations exist: shell/gtk (GTK 3 +
// WebKitGTK) for the real program and shell/headless for tests.
//
// Threads: hooks and callbacks registered here are called on the main thread. AppHandle's methods
// may be called from any thread unless marked "main thread"; work that needs the GUI is posted to
// the main thread, and answers come back through callbacks on the main thread.
#include "runtime/executor.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace shell {

using Json = nlohmann::json;

// An error of the shell whose what() is the text shown to the user ("unknown path", ...).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Context: the generated configuration and the embedded assets.

struct PackageInfo {
  std::string product_name;  // "Velto"
  std::string version;       // "0.5.5"
  std::string identifier;    // "org.velto.Velto"
  std::string description;
  std::string name;  // package name
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // page of the embedded assets
  std::string title;
  int width = 1180;
  int height = 780;
  int min_width = 900;
  int min_height = 520;
  bool center = true;
};

// Which plugin commands ("plugin:<plugin>|<command>") pages may call, for which windows, and
// which addresses the opener may open ("mailto:*", "http://*", ...).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels ("main")
  bool local = true;                 // only for the page served from the app's own origin
  std::vector<std::string> allow;
  std::vector<std::string> opener_scope;
};

struct Asset {
  std::string bytes;  // decompressed
  std::string content_type;
};

struct AssetProvider {
  // Exact lookup of a request path ("/index.html"); nullopt when absent. May be called from any
  // thread. The shell applies its own fallbacks ("" -> "/index.html", path + ".html", ...).
  std::function<std::optional<Asset>(std::string_view path)> get;
  // "'sha256-...'" added to script-src of every served HTML page.
  std::string global_script_hash;
};

struct Context {
  PackageInfo package;
  WindowConfig main_window;
  std::string csp;  // the configured content security policy
  Capability capability;
  AssetProvider assets;
  std::string window_icon_png;  // the default window icon (PNG bytes); empty when there is none
};

// Reads the configuration text (package, mainWindow, security.csp, capability) into a context
// without assets. Throws Error on malformed configuration.
Context context_from_config(std::string_view config_json);

// ---------------------------------------------------------------------------------------------
// Invocations from pages.

// Answers one invocation exactly once; later answers are ignored. Copies share the same call.
// Callable from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;  // ok: JSON text; !ok: error string
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // Resolves the page's promise with this JSON text ("null", "{...}").
  void resolve(std::string json_text) const { answer(true, std::move(json_text)); }
  void resolve_json(const Json& value) const { answer(true, value.dump()); }
  // Rejects the page's promise with this string.
  void reject(std::string message) const { answer(false, std::move(message)); }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, std::string text) const {
    if (!state_ || state_->done.exchange(true)) return;
    state_->sink(ok, std::move(text));
  }
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string window;   // label of the calling window
  std::string command;  // "send_message", "plugin:dialog|message"
  Json payload;         // the argument object (null when the page sent none); unused when bytes
  bool bytes = false;   // the page sent a raw byte buffer instead of JSON
  std::string body;     // that buffer
  Responder responder;
};

// Returns true when it took the invocation over (and will answer it); false hands it back and the
// shell answers "Command <name> not found". Main thread.
using InvokeHandler = std::function<bool(Invoke invoke)>;

// ---------------------------------------------------------------------------------------------
// Custom URI schemes answered by the application.

struct SchemeRequest {
  std::string uri;     // "media://localhost/<key>?s=320"
  std::string method;  // "GET"
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the file is streamed instead of body
  // When set, the body is pulled from it instead: each call returns the next chunk, std::nullopt
  // at the end, and throws when the content cannot be produced (the answer is then cut short).
  // It is called off the main thread and may block.
  std::function<std::optional<std::string>()> stream;
  std::optional<std::uint64_t> stream_length;  // the streamed body's size, when known
};

// Answers one scheme request once; callable from any thread.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  void respond(SchemeResponse response) const {
    if (!state_ || state_->done.exchange(true)) return;
    state_->sink(std::move(response));
  }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

class AppHandle;
// Called on the main thread; must not wait. The response may be given later from any thread.
using SchemeHandler = std::function<void(AppHandle& app, SchemeRequest request, SchemeResponder responder)>;

// ---------------------------------------------------------------------------------------------
// Windows.

class WindowEvent {
 public:
  enum class Kind { close_requested, destroyed, focused, unfocused };
  WindowEvent(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  // For close_requested: keeps the window open.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::string label_;
  bool prevented_ = false;
};

// Main thread.
using WindowEventHook = std::function<void(AppHandle& app, WindowEvent& event)>;

// A window whose page comes from a remote origin and that may call only the listed commands of
// the application (nothing of the shell's own, and it receives no events).
struct CallWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 1000.0;
  double height = 720.0;
  double min_width = 420.0;
  double min_height = 420.0;
  std::string init_script;  // runs in the top-level document before the page's scripts
  std::string origin;       // "https://call.example.org": invocations only from pages of it
  std::vector<std::string> allowed_commands = {"widget_send"};
};

// ---------------------------------------------------------------------------------------------
// Tray.

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool separator = false;
  bool enabled = true;
  static TrayMenuItem item(std::string id, std::string label) { return {std::move(id), std::move(label), false, true}; }
  static TrayMenuItem separator_item() { return {{}, {}, true, true}; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  double x = 0, y = 0;
  std::string tray_id;
};

struct TraySpec {
  std::string id;  // "main"
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::string icon_png;  // PNG bytes; empty for none
  std::function<void(AppHandle& app, const std::string& item_id)> on_menu;
  std::function<void(AppHandle& app, const TrayIconEvent& event)> on_icon_event;
};

// ---------------------------------------------------------------------------------------------
// Dialogs, opener, notifications.

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "png"
};

struct OpenDialog {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct SaveDialog {
  std::string title;
  std::string default_name;  // file name, or a path
  std::vector<FileFilter> filters;
};

struct Notification {
  std::string title;
  std::string body;
  bool sound = true;
};

// Error text for callbacks of operations that can fail; nullopt on success.
using Done = std::function<void(std::optional<std::string> error)>;

// ---------------------------------------------------------------------------------------------
// Event names: letters and digits (Unicode alphanumerics), '-', '/', ':' and '_'; not empty.
bool valid_event_name(std::string_view name);
inline constexpr std::string_view kInvalidEventName =
    "only alphanumeric, '-', '/', ':', '_' permitted for event names";

// ---------------------------------------------------------------------------------------------
// The running application.

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const Context& context() const = 0;

  // --- state registry: one value per type; a second manage<T> keeps the first value.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // --- paths. The data directory is $XDG_DATA_HOME/<identifier> (default ~/.local/share/...),
  // created owner-only (0700); throws Error("unknown path") when it cannot be resolved or made.
  virtual std::filesystem::path app_data_dir() const;
  virtual std::filesystem::path temp_dir() const;

  // --- events. Sends to the page of every window that receives events (not call windows) and to
  // the application-side listeners of that name. Returns false (and sends nothing) for an invalid
  // name. Any thread.
  bool emit(std::string_view event, const Json& payload);
  // The same for records whose keys keep their order (the page relies on it for some events).
  bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  // The same for a payload already written as JSON text (large payloads assembled from cached
  // parts); application-side listeners get it parsed.
  bool emit_text(std::string_view event, const std::string& payload_json);
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, std::function<void(const Json& payload)> handler);
  void unlisten(ListenerId id);

  // --- lifecycle. Ends the event loop; the shell's run() then returns `code`. Any thread.
  virtual void exit(int code) = 0;

  // --- windows, by label. Requests for unknown labels do nothing. Any thread.
  virtual bool has_window(const std::string& label) const = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void unminimize_window(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // Hides the window. Without a tray host, the main window is minimised instead so that it stays
  // reachable.
  virtual void hide_window(const std::string& label) = 0;
  // A close request, as if the user pressed the close button (the window-event hooks see it).
  virtual void close_window(const std::string& label) = 0;
  // Whether the window has the input focus. `done` gets nullopt when there is no such window or
  // the shell cannot tell; it may run on any thread.
  virtual void window_focused(const std::string& label, std::function<void(std::optional<bool>)> done) {
    (void)label;
    done(std::nullopt);
  }
  // Runs script in the window's page; failures are dropped.
  virtual void eval_script(const std::string& label, std::string script) = 0;
  virtual void create_call_window(CallWindowSpec spec, Done done) = 0;
  // A hook for the events of one window only (in addition to the builder's hook). Main thread or
  // any thread; it is kept until the window is destroyed.
  virtual void on_window_event(const std::string& label, WindowEventHook hook) = 0;

  // --- tray. Main thread (the setup hook). Throws Error when the tray cannot be built.
  virtual void create_tray(TraySpec spec) = 0;
  // True while the tray icon is registered with a StatusNotifierWatcher that reports a host.
  virtual bool tray_available() const = 0;

  // --- dialogs; callbacks run on the main thread.
  virtual void message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) = 0;
  virtual void open_dialog(OpenDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save_dialog(SaveDialog dialog, std::function<void(std::optional<std::string>)> done) = 0;

  // --- opener. open_url opens with the system's default handler (no scope check: the scope
  // applies to pages). open_path shows a directory in the file manager and opens any other file
  // with its program; a missing path fails with the I/O error's text.
  virtual void open_url(std::string url, Done done) = 0;
  virtual void open_path(std::filesystem::path path, Done done) = 0;

  // --- desktop notifications.
  virtual void notify(Notification notification) = 0;

 protected:
  // Delivers an event to the pages; the name is already checked.
  virtual void emit_to_pages(std::string_view event, const std::string& payload_json) = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  std::mutex listeners_mutex_;
  ListenerId next_listener_ = 1;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<std::function<void(const Json&)>>>> listeners_;
};

// Awaitable forms of the callback operations, for command bodies on the runtime.
runtime::awaitable<void> open_url(AppHandle& app, std::string url);         // throws Error
runtime::awaitable<void> open_path(AppHandle& app, std::filesystem::path p);  // throws Error
runtime::awaitable<bool> message_dialog(AppHandle& app, MessageDialog dialog);
runtime::awaitable<std::optional<bool>> window_focused(AppHandle& app, std::string label);

// ---------------------------------------------------------------------------------------------
// The builder the process entry fills before handing it to an implementation.

using SetupHook = std::function<void(AppHandle& app)>;  // throwing ends the start (exit code 101)
using SecondInstanceHook =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

struct Builder {
  // Plugins, in registration order.
  Builder& single_instance(SecondInstanceHook hook) {
    second_instance = std::move(hook);
    plugin_single_instance = true;
    return *this;
  }
  Builder& notification_plugin() {
    plugin_notification = true;
    return *this;
  }
  Builder& opener_plugin() {
    plugin_opener = true;
    return *this;
  }
  Builder& dialog_plugin() {
    plugin_dialog = true;
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_hook = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHook hook) {
    window_event_hooks.push_back(std::move(hook));
    return *this;
  }
  Builder& register_async_scheme(std::string scheme, SchemeHandler handler) {
    schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke = std::move(handler);
    return *this;
  }

  bool plugin_single_instance = false;
  bool plugin_notification = false;
  bool plugin_opener = false;
  bool plugin_dialog = false;
  SecondInstanceHook second_instance;
  SetupHook setup_hook;
  std::vector<WindowEventHook> window_event_hooks;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  InvokeHandler invoke;
};

// Names of the page origin and schemes.
inline constexpr std::string_view kAppScheme = "velto";
inline constexpr std::string_view kAppOrigin = "velto://localhost";
inline constexpr std::string_view kMediaScheme = "media";

}  // namespace shell
