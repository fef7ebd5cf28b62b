#pragma once
// The GTK shell's parts share this: start-up and single instance (gtk_shell.cpp), windows and file
// drops (windows.cpp), pages with the bridge, navigation and URI schemes (pages.cpp), and the tray,
// dialogs, opener and notifications (tray_and_dialogs.cpp). Everything here runs on the main thread
// unless it says otherwise.
#include "shell/core/page_script.hpp"
#include "shell/gtk/gobject_ref.hpp"
#include "shell/gtk/instance_socket.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell::gtk::detail {

inline constexpr const char* kLog = "velto_shell::gtk";
// The failure a page's position request gets on a system without a location service.
inline constexpr const char* kNoLocationServiceText =
    "This system has no location service, so your location can't be shared.";

// Runs fn on the GTK main loop, always deferred (never inline in the caller). Any thread.
void post_main(std::function<void()> fn);
// The error's message (frees the error); "unknown error" for none.
std::string gerror_text(GError* error);

class GtkShell;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  std::optional<CallWindowSpec> call;
  std::vector<WindowEventHook> hooks;
  GtkShell* shell = nullptr;
  bool drag_inside = false;
};

class GtkShell final : public AppHandle {
 public:
  GtkShell(Builder builder, Context context, bool automation)
      : builder_(std::move(builder)), context_(std::move(context)), automation_(automation) {}

  int run(int argc, char** argv);

  // --- AppHandle
  const Context& context() const override { return context_; }
  void exit(int code) override {
    post_main([this, code] {
      exit_code_ = code;
      quitting_ = true;
      g_application_quit(G_APPLICATION(app_));
    });
  }
  bool has_window(const std::string& label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(label) > 0;
  }
  void show_window(const std::string& label) override {
    with_window(label, [](Window& w) { gtk_widget_show(w.window); });
  }
  void unminimize_window(const std::string& label) override {
    with_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void focus_window(const std::string& label) override {
    with_window(label, [](Window& w) {
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  void hide_window(const std::string& label) override {
    with_window(label, [this](Window& w) {
      // Without a tray host a hidden main window could not be brought back: minimise instead.
      if (w.label == context_.main_window.label && !tray_available())
        gtk_window_iconify(GTK_WINDOW(w.window));
      else
        gtk_widget_hide(w.window);
    });
  }
  void close_window(const std::string& label) override {
    with_window(label, [this](Window& w) { request_close(w); });
  }
  void window_focused(const std::string& label, std::function<void(std::optional<bool>)> done) override {
    post_main([this, label, done = std::move(done)] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return done(std::nullopt);
      // A hidden or minimised window may still be the toplevel that last had the focus.
      GtkWindow* window = GTK_WINDOW(it->second->window);
      const bool iconified =
          gtk_widget_get_window(it->second->window) &&
          (gdk_window_get_state(gtk_widget_get_window(it->second->window)) & GDK_WINDOW_STATE_ICONIFIED);
      done(gtk_widget_get_visible(it->second->window) && !iconified && gtk_window_is_active(window));
    });
  }
  void eval_script(const std::string& label, std::string script) override {
    with_window(label, [script = std::move(script)](Window& w) {
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void create_call_window(CallWindowSpec spec, Done done) override;
  void on_window_event(const std::string& label, WindowEventHook hook) override {
    post_main([this, label, hook = std::move(hook)]() mutable {
      auto it = windows_.find(label);
      if (it != windows_.end()) it->second->hooks.push_back(std::move(hook));
    });
  }
  void create_tray(TraySpec spec) override;
  bool tray_available() const override { return tray_host_.load(); }
  void message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) override;
  void open_dialog(OpenDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save_dialog(SaveDialog dialog, std::function<void(std::optional<std::string>)> done) override;
  void open_url(std::string url, Done done) override;
  void open_path(std::filesystem::path path, Done done) override;
  void notify(Notification notification) override;

 protected:
  void emit_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  void with_window(const std::string& label, std::function<void(Window&)> fn) {
    post_main([this, label, fn = std::move(fn)] {
      auto it = windows_.find(label);
      if (it != windows_.end()) fn(*it->second);
    });
  }

  // start-up
  static void on_startup(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  void first_activation();
  void second_instance(std::vector<std::string> args, std::string cwd);
  WebKitWebContext* web_context();
  Window& make_window(const std::string& label, GtkWidget* gtk_window, std::optional<CallWindowSpec> call);
  void tray_availability(bool available);
  // Finds out whether the system bus offers a location service, and answers the web context's
  // position requests with kNoLocationServiceText when it does not (location_service.cpp).
  void check_location_service();

  // windows
  void request_close(Window& w);
  void dispatch(Window& w, WindowEvent& event);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event(WindowEvent::Kind::focused, w->label);
    w->shell->dispatch(*w, event);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event(WindowEvent::Kind::unfocused, w->label);
    w->shell->dispatch(*w, event);
    return FALSE;
  }

  // pages
  static void on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer self);
  void attach_drag_and_drop(Window& w);

  // tray and dialogs
  GtkWindow* visible_main_window() const;

  Builder builder_;
  Context context_;
  bool automation_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
  std::atomic<bool> tray_host_{false};
  std::unique_ptr<StatusNotifierTray> tray_icon_;
  TraySpec tray_;
  bool activated_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::unique_ptr<InstanceSocket> instance_socket_;
  enum class LocationService { unknown, present, absent };
  LocationService location_service_ = LocationService::unknown;  // main thread
};

}  // namespace shell::gtk::detail
