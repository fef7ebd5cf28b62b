#pragma once
// A shell without windows for tests: it records what the application asks of the shell (events,
// dialogs, opened addresses, notifications, window requests, the tray), answers dialogs from a
// script the test sets, and runs main-thread work on a loop the test drives from its own thread.
// While it exists it is the target of runtime::post_to_main.
#include "shell/core/assets.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell::headless {

class HeadlessApp : public AppHandle {
 public:
  // Creates the main window of the context (not yet set up).
  HeadlessApp(Builder builder, Context context);
  ~HeadlessApp() override;
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Runs the setup hook on this thread, as the shell does once its loop is ready; rethrows what
  // the hook throws.
  void start();

  // --- the main loop, driven by the test thread
  // Runs the main-thread work queued so far; returns how many functions ran.
  std::size_t run_pending();
  // Runs main-thread work until `done()` holds or `limit` passes; returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // --- what a page does
  struct InvokeResult {
    bool ok = false;
    std::string text;  // JSON text when ok, the error string otherwise
    Json json() const { return ok ? Json::parse(text) : Json(text); }
  };
  // Sends an invocation as the page of `window` (at `page_uri`) would, and runs the loop until it
  // is answered. Throws std::runtime_error when no answer comes within `limit`.
  InvokeResult invoke(const std::string& window, const std::string& command, Json args = Json::object(),
                      std::string page_uri = "velto://localhost/index.html",
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same with a raw byte payload.
  InvokeResult invoke_bytes(const std::string& window, const std::string& command, std::string bytes,
                            std::string page_uri = "velto://localhost/index.html");
  // A request to a registered scheme; runs the loop until it is answered. A streamed answer is
  // drained into its body; throws when its producer fails.
  SchemeResponse request_scheme(const std::string& uri, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A request to the app's own origin.
  core::ServedAsset request_asset(const std::string& path) const;

  // --- what the user or the desktop does
  void user_close(const std::string& label);  // the close button
  void second_launch(std::vector<std::string> args, std::string cwd);
  void tray_menu_click(const std::string& item_id);
  void tray_icon(const TrayIconEvent& event);
  void set_tray_available(bool available);

  // --- scripted answers (taken in order; when none is left, dialogs count as cancelled)
  void answer_message(bool ok);
  void answer_open(std::optional<std::vector<std::string>> paths);
  void answer_save(std::optional<std::string> path);
  // Makes the next open_url / open_path fail with this text.
  void fail_next_open(std::string error);

  // --- records
  struct WindowState {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::vector<std::string> scripts;   // evaluated scripts
    std::optional<CallWindowSpec> call;  // set for call windows
  };
  WindowState window(const std::string& label) const;
  std::vector<std::pair<std::string, Json>> events() const;  // delivered to pages, in order
  std::vector<MessageDialog> message_dialogs() const;
  std::vector<OpenDialog> open_dialogs() const;
  std::vector<SaveDialog> save_dialogs() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> opened_paths() const;
  std::vector<Notification> notifications() const;
  std::optional<TraySpec> tray() const;
  std::optional<int> exit_code() const;

  // --- AppHandle
  const Context& context() const override { return context_; }
  void exit(int code) override;
  bool has_window(const std::string& label) const override;
  void show_window(const std::string& label) override;
  void unminimize_window(const std::string& label) override;
  void focus_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void window_focused(const std::string& label, std::function<void(std::optional<bool>)> done) override;
  void eval_script(const std::string& label, std::string script) override;
  void create_call_window(CallWindowSpec spec, Done done) override;
  void on_window_event(const std::string& label, WindowEventHook hook) override;
  void create_tray(TraySpec spec) override;
  bool tray_available() const override;
  void message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) override;
  void open_dialog(OpenDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save_dialog(SaveDialog dialog, std::function<void(std::optional<std::string>)> done) override;
  void open_url(std::string url, Done done) override;
  void open_path(std::filesystem::path path, Done done) override;
  void notify(Notification notification) override;

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  void post(std::function<void()> fn);
  void dispatch_window_event(WindowEvent& event);
  void close_now(const std::string& label);
  InvokeResult invoke_with(Invoke invoke, std::string page_uri, std::chrono::milliseconds limit);

  Builder builder_;
  Context context_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, std::vector<WindowEventHook>> window_hooks_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<MessageDialog> message_dialogs_;
  std::vector<OpenDialog> open_dialogs_;
  std::vector<SaveDialog> save_dialogs_;
  std::deque<bool> message_answers_;
  std::deque<std::optional<std::vector<std::string>>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::optional<std::string> next_open_error_;
  std::vector<std::string> opened_urls_;
  std::vector<std::filesystem::path> opened_paths_;
  std::vector<Notification> notifications_;
  std::optional<TraySpec> tray_;
  bool tray_host_ = true;
  std::optional<int> exit_code_;
};

}  // namespace shell::headless
