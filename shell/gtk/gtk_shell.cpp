#include "shell/gtk/gtk_shell.hpp"

#include "runtime/log.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/page_script.hpp"
#include "shell/core/router.hpp"
#include "shell/gtk/instance_socket.hpp"
#include "shell/gtk/producer_stream.hpp"
#include "shell/gtk/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <map>
#include <set>

namespace shell::gtk {

namespace {

constexpr const char* kLog = "velto_shell::gtk";

// Runs fn on the GTK main loop, always deferred (never inline in the caller).
void post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (const std::exception& e) {
          VLOG_ERROR(kLog, "main-thread function failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string case_insensitive_glob(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

bool external_scheme(const std::string& uri) {
  return core::url_in_scope({"http://*", "https://*", "mailto:*", "tel:*"}, uri);
}

class GtkShell;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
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
  void emit_to_pages(std::string_view event, const std::string& payload_json) override {
    auto script = core::event_script(event, payload_json);
    post_main([this, script = std::move(script)] {
      for (auto& [label, w] : windows_)
        if (!w->call)  // call windows receive no application events
          webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
    });
  }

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
};

// ---------------------------------------------------------------------------------------------
// Start-up and single instance

void GtkShell::on_startup(GApplication*, gpointer) {}

int GtkShell::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!self->activated_) {
    // The first instance's own arguments are not read here (only --automation, by run()).
    self->activated_ = true;
    self->first_activation();
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  self->second_instance(std::move(args), cwd ? cwd : "");
  return 0;
}

void GtkShell::second_instance(std::vector<std::string> args, std::string cwd) {
  if (builder_.plugin_single_instance && builder_.second_instance) {
    try {
      builder_.second_instance(*this, std::move(args), std::move(cwd));
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "second-instance hook failed: {}", e.what());
    }
  }
}

WebKitWebContext* GtkShell::web_context() {
  if (web_context_) return web_context_;
  std::string data_dir, cache_dir;
  try {
    auto base = app_data_dir();
    data_dir = (base / "webview").string();
    cache_dir = (base / "webview-cache").string();
  } catch (const std::exception&) {
    // Without a data directory the page's storage lives for this run only.
  }
  WebKitWebsiteDataManager* data =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::string app_scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, app_scheme.c_str(), &GtkShell::on_app_scheme, this, nullptr);
  for (const auto& [scheme, handler] : builder_.schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkShell::on_custom_scheme, this, nullptr);
  }

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<GtkShell*>(data);
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->context_.package.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* s = static_cast<GtkShell*>(d);
                                          auto it = s->windows_.find(s->context_.main_window.label);
                                          return it == s->windows_.end() ? nullptr : it->second->view;
                                        }),
                                        data);
                     }),
                     this);
  }
  return web_context_;
}

Window& GtkShell::make_window(const std::string& label, GtkWidget* gtk_window, std::optional<CallWindowSpec> call) {
  auto w = std::make_unique<Window>();
  w->label = label;
  w->window = gtk_window;
  w->call = std::move(call);
  w->shell = this;
  w->content = webkit_user_content_manager_new();

  core::PageScriptOptions options;
  options.events = !w->call;
  options.dialog = !w->call && builder_.plugin_dialog;
  options.notification = !w->call && builder_.plugin_notification;
  options.opener = !w->call && builder_.plugin_opener;
  std::string script = core::page_script(options);
  auto add_script = [&](const std::string& text) {
    WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  };
  add_script(script);
  if (w->call && !w->call->init_script.empty()) add_script(w->call->init_script);

  std::string handler(core::kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkShell::on_bridge_message), w.get());

  std::string csp;
  if (!w->call) csp = core::csp_with_script_hash(context_.csp, context_.assets.global_script_hash);
  bool automated = automation_ && !w->call;
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                         w->content, "is-controlled-by-automation", automated ? TRUE : FALSE,
                                         csp.empty() ? nullptr : "default-content-security-policy",
                                         csp.empty() ? nullptr : csp.c_str(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!w->call) webkit_settings_set_enable_media_stream(settings, TRUE);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkShell::on_permission), w.get());
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(w->view));
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
  if (!w->call) attach_drag_and_drop(*w);

  Window& ref = *w;
  windows_[label] = std::move(w);
  std::lock_guard lock(labels_mutex_);
  labels_.insert(label);
  return ref;
}

void GtkShell::first_activation() {
  const auto& cfg = context_.main_window;
  GtkWidget* win = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (!context_.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(context_.window_icon_png.data()),
                                context_.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(win), icon);
    }
    g_object_unref(loader);
  }
  Window& w = make_window(cfg.label, win, std::nullopt);
  std::string url = std::string(kAppOrigin) + "/" + (cfg.url.empty() || cfg.url[0] != '/' ? cfg.url : cfg.url.substr(1));
  webkit_web_view_load_uri(w.view, url.c_str());
  gtk_widget_show_all(win);

  if (builder_.setup_hook) {
    try {
      builder_.setup_hook(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while running %s: %s\n", context_.package.product_name.c_str(), e.what());
      exit_code_ = 101;
      quitting_ = true;
      g_application_quit(G_APPLICATION(app_));
    }
  }
}

void GtkShell::tray_availability(bool available) {
  tray_host_ = available;
  if (available) return;
  // A main window hidden to a tray that went away is brought back as a minimised window.
  auto it = windows_.find(context_.main_window.label);
  if (it != windows_.end() && !gtk_widget_get_visible(it->second->window)) {
    gtk_widget_show(it->second->window);
    gtk_window_iconify(GTK_WINDOW(it->second->window));
  }
}

int GtkShell::run(int argc, char** argv) {
  runtime::set_main_poster(&post_main);
  app_ = gtk_application_new(context_.package.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(&GtkShell::on_startup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);

  GError* error = nullptr;
  bool registered = g_application_register(G_APPLICATION(app_), nullptr, &error);
  if (!registered || !g_application_get_dbus_connection(G_APPLICATION(app_))) {
    if (error) g_error_free(error);
    // No session bus: the single instance is kept through a socket in the data directory.
    std::filesystem::path socket_path;
    try {
      socket_path = app_data_dir() / "instance.sock";
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while running %s: %s\n", context_.package.product_name.c_str(), e.what());
      return 101;
    }
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec).string();
    if (InstanceSocket::hand_over(socket_path, args, cwd)) return 0;
    instance_socket_ = std::make_unique<InstanceSocket>(socket_path, [this](std::vector<std::string> a, std::string c) {
      second_instance(std::move(a), std::move(c));
    });
    if (!registered) {
      // Registration failed outright: run as a plain GTK program.
      g_object_unref(app_);
      app_ = gtk_application_new(nullptr, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
      g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
    }
  }
  bool remote = g_application_get_is_registered(G_APPLICATION(app_)) && g_application_get_is_remote(G_APPLICATION(app_));
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  if (remote) {
    g_object_unref(app_);
    return status;  // a later launch: handed over
  }
  runtime::set_main_poster({});
  instance_socket_.reset();
  return quitting_ ? exit_code_ : status;
}

// ---------------------------------------------------------------------------------------------
// Windows

void GtkShell::dispatch(Window& w, WindowEvent& event) {
  for (auto& hook : builder_.window_event_hooks) {
    try {
      hook(*this, event);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "window-event hook failed: {}", e.what());
    }
  }
  auto hooks = w.hooks;
  for (auto& hook : hooks) {
    try {
      hook(*this, event);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "window-event hook failed: {}", e.what());
    }
  }
}

void GtkShell::request_close(Window& w) {
  WindowEvent event(WindowEvent::Kind::close_requested, w.label);
  dispatch(w, event);
  if (!event.close_prevented()) gtk_widget_destroy(w.window);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent event(WindowEvent::Kind::close_requested, w->label);
  w->shell->dispatch(*w, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  std::string label = w->label;
  {
    std::lock_guard lock(self->labels_mutex_);
    self->labels_.erase(label);
  }
  WindowEvent event(WindowEvent::Kind::destroyed, label);
  self->dispatch(*w, event);
  auto it = self->windows_.find(label);
  if (it != self->windows_.end()) {
    auto owned = std::move(it->second);
    self->windows_.erase(it);
    g_signal_handlers_disconnect_by_data(owned->content, owned.get());
    g_object_unref(owned->content);
    // The Window record must outlive this signal emission; free it afterwards.
    post_main([owned = std::shared_ptr<Window>(std::move(owned))] {});
  }
}

void GtkShell::create_call_window(CallWindowSpec spec, Done done) {
  post_main([this, spec = std::move(spec), done = std::move(done)]() mutable {
    if (windows_.count(spec.label)) {
      if (done) done("a window with label `" + spec.label + "` already exists");
      return;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width);
    hints.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_application_add_window(app_, GTK_WINDOW(win));
    std::string url = spec.url;
    Window& w = make_window(spec.label, win, std::move(spec));
    webkit_web_view_load_uri(w.view, url.c_str());
    gtk_widget_show_all(win);
    if (done) done(std::nullopt);
  });
}

// ---------------------------------------------------------------------------------------------
// Pages: bridge, navigation, permissions, schemes

void GtkShell::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The page learns of the answer on the main loop, whichever thread gives it.
  Responder responder([reply, js](bool ok, std::string text) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + text + "}"
                              : "{\"ok\":false,\"error\":" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    post_main([reply, js, envelope = std::move(envelope)] {
      JSCValue* result = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  Invoke invoke;
  invoke.window = w->label;
  invoke.responder = responder;
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed invocation");
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  Json message = Json::parse(raw, nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject("malformed invocation");
    return;
  }
  invoke.command = message["cmd"].get<std::string>();
  if (message.contains("bytes") && message["bytes"].is_string()) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(message["bytes"].get_ref<const std::string&>().c_str(), &len);
    invoke.bytes = true;
    invoke.body.assign(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
  } else {
    invoke.payload = message.contains("args") ? message["args"] : Json(nullptr);
  }
  core::Caller caller;
  caller.label = w->label;
  const gchar* uri = webkit_web_view_get_uri(w->view);
  caller.page_uri = uri ? uri : "";
  if (w->call) caller.call = &*w->call;
  try {
    core::route_invoke(*self, self->builder_, caller, std::move(invoke));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  std::string own = w->call ? core::uri_origin(w->call->origin + "/") : std::string(kAppOrigin);
  std::string origin = core::uri_origin(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (origin == own || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the app: web and mail links go to the system's handler, the rest is refused.
  webkit_policy_decision_ignore(decision);
  if (external_scheme(uri)) w->shell->open_url(uri, [uri](std::optional<std::string> error) {
      if (error) VLOG_WARN(kLog, "could not open a link: {}", *error);
    });
  return TRUE;
}

gboolean GtkShell::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  bool local = !w->call && uri && core::is_local_page(uri);
  // The app's own page may record audio and read the location (voice messages, location sharing).
  if (local && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
      !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (local && WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
                    gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string path = core::uri_path(webkit_uri_scheme_request_get_uri(request));
  auto served = core::serve_asset(self->context_, path);
  if (served.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_request(request, 200, served.content_type, served.headers, stream, static_cast<gint64>(served.body.size()));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const SchemeHandler* handler = nullptr;
  for (const auto& [name, h] : self->builder_.schemes)
    if (name == scheme) handler = &h;
  if (!handler) return;
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, h);
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  g_object_ref(request);
  SchemeResponder responder([request](SchemeResponse r) {
    post_main([request, r = std::move(r)]() mutable {
      r.headers.emplace_back("X-Content-Type-Options", "nosniff");
      r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
      GInputStream* stream = nullptr;
      gint64 length = -1;
      if (r.file) {
        GFile* file = g_file_new_for_path(r.file->c_str());
        GError* error = nullptr;
        GFileInputStream* in = g_file_read(file, nullptr, &error);
        g_object_unref(file);
        if (!in) {
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          g_object_unref(request);
          return;
        }
        std::error_code ec;
        auto size = std::filesystem::file_size(*r.file, ec);
        length = ec ? -1 : static_cast<gint64>(size);
        stream = G_INPUT_STREAM(in);
      } else if (r.stream) {
        stream = stream_from_producer(std::move(r.stream));
        if (!stream) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "couldn't open a stream");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          g_object_unref(request);
          return;
        }
        length = r.stream_length ? static_cast<gint64>(*r.stream_length) : -1;
      } else {
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(r.body.size());
      }
      finish_request(request, r.status, r.content_type, r.headers, stream, length);
      g_object_unref(stream);
      g_object_unref(request);
    });
  });
  try {
    (*handler)(*self, std::move(req), responder);
  } catch (const std::exception& e) {
    SchemeResponse failure;
    failure.status = 500;
    failure.content_type = "text/plain";
    failure.body = e.what();
    responder.respond(std::move(failure));
  }
}

// ---------------------------------------------------------------------------------------------
// File drag-and-drop: files dragged in from outside are reported to the page with their paths.

void GtkShell::attach_drag_and_drop(Window& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  auto external_files = [](GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is the page's own
    for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
      bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uri_list) return true;
    }
    return false;
  };
  static auto report = [](Window* w, Json event) {
    auto script = core::drag_drop_script(event.dump());
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  struct Callbacks {
    static gboolean motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
      auto* w = static_cast<Window*>(data);
      if (gtk_drag_get_source_widget(ctx)) return FALSE;
      bool files = false;
      for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
        files = files || g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
      }
      if (!files) return FALSE;
      gdk_drag_status(ctx, GDK_ACTION_COPY, time);
      Json position = {{"x", x}, {"y", y}};
      if (!w->drag_inside) {
        w->drag_inside = true;
        // Paths arrive only with the drop; "enter" reports where the drag came in.
        report(w, {{"type", "enter"}, {"paths", Json::array()}, {"position", position}});
      } else {
        report(w, {{"type", "over"}, {"position", position}});
      }
      return TRUE;
    }
    static void leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
      auto* w = static_cast<Window*>(data);
      if (gtk_drag_get_source_widget(ctx) || !w->drag_inside) return;
      // GTK sends leave before a drop too; a drop clears drag_inside after this runs.
      g_object_set_data(G_OBJECT(ctx), "velto-left", GINT_TO_POINTER(1));
      post_main([w, ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx))] {
        if (!g_object_get_data(G_OBJECT(ctx), "velto-dropped") && w->drag_inside) {
          w->drag_inside = false;
          report(w, {{"type", "leave"}});
        }
        g_object_unref(ctx);
      });
    }
    static gboolean drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
      if (gtk_drag_get_source_widget(ctx)) return FALSE;
      g_object_set_data(G_OBJECT(ctx), "velto-dropped", GINT_TO_POINTER(1));
      g_object_set_data(G_OBJECT(ctx), "velto-x", GINT_TO_POINTER(x));
      g_object_set_data(G_OBJECT(ctx), "velto-y", GINT_TO_POINTER(y));
      gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
      return TRUE;
    }
    static void received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                         gpointer data) {
      auto* w = static_cast<Window*>(data);
      if (!g_object_get_data(G_OBJECT(ctx), "velto-dropped")) return;
      g_signal_stop_emission_by_name(w->view, "drag-data-received");
      Json paths = Json::array();
      gchar** uris = gtk_selection_data_get_uris(sel);
      for (gchar** u = uris; u && *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) paths.push_back(path);
        g_free(path);
      }
      g_strfreev(uris);
      w->drag_inside = false;
      Json position = {{"x", GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "velto-x"))},
                       {"y", GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "velto-y"))}};
      report(w, {{"type", "drop"}, {"paths", paths}, {"position", position}});
      gtk_drag_finish(ctx, TRUE, FALSE, time);
    }
  };
  (void)external_files;
  g_signal_connect(view, "drag-motion", G_CALLBACK(&Callbacks::motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&Callbacks::leave), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Callbacks::drop), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Callbacks::received), &w);
}

// ---------------------------------------------------------------------------------------------
// Tray

void GtkShell::create_tray(TraySpec spec) {
  if (spec.id.empty()) throw Error("tray icon needs an id");
  if (tray_icon_) throw Error("a tray icon already exists");
  tray_ = std::move(spec);
  GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
  GDBusConnection* own_bus = nullptr;
  if (!bus) {
    GError* error = nullptr;
    own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!own_bus) {
      // Without a session bus there is no tray host either; the main window minimises instead.
      VLOG_WARN(kLog, "no tray icon without a session bus: {}", gerror_text(error));
      return;
    }
    bus = own_bus;
  }
  StatusNotifierTray::Callbacks callbacks;
  callbacks.on_menu = [this](const std::string& id) {
    if (tray_.on_menu) tray_.on_menu(*this, id);
  };
  callbacks.on_icon_event = [this](const TrayIconEvent& event) {
    if (tray_.on_icon_event) tray_.on_icon_event(*this, event);
  };
  callbacks.on_availability = [this](bool available) { tray_availability(available); };
  try {
    tray_icon_ = std::make_unique<StatusNotifierTray>(bus, tray_, context_.package.product_name, std::move(callbacks));
  } catch (...) {
    if (own_bus) g_object_unref(own_bus);
    throw;
  }
  if (own_bus) g_object_unref(own_bus);
}

// ---------------------------------------------------------------------------------------------
// Dialogs, opener, notifications

GtkWindow* main_gtk_window(const std::map<std::string, std::unique_ptr<Window>>& windows, const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end() || !gtk_widget_get_visible(it->second->window)) return nullptr;
  return GTK_WINDOW(it->second->window);
}

void GtkShell::message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)] {
    GtkMessageType type = dialog.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                          : dialog.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                              : GTK_MESSAGE_INFO;
    GtkWidget* box = gtk_message_dialog_new(
        main_gtk_window(windows_, context_.main_window.label), GTK_DIALOG_DESTROY_WITH_PARENT, type,
        dialog.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    auto* cb = new std::function<void(bool)>(done);
    g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* f = static_cast<std::function<void(bool)>*>(data);
                            bool ok = response == GTK_RESPONSE_OK;
                            auto fn = *f;
                            gtk_widget_destroy(GTK_WIDGET(d));
                            if (fn) fn(ok);
                          }),
                          cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(box));
  });
}

void GtkShell::open_dialog(OpenDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.empty() ? nullptr : dialog.title.c_str(), main_gtk_window(windows_, context_.main_window.label),
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
    if (!dialog.default_path.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.default_path.c_str());
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    auto* cb = new std::function<void(std::optional<std::vector<std::string>>)>(done);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::vector<std::string>>)>> f(
                           static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data));
                       std::optional<std::vector<std::string>> result;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         result.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l; l = l->next) result->push_back(static_cast<char*>(l->data));
                         g_slist_free_full(files, g_free);
                       }
                       g_object_unref(d);
                       if (*f) (*f)(std::move(result));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkShell::save_dialog(SaveDialog dialog, std::function<void(std::optional<std::string>)> done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.empty() ? nullptr : dialog.title.c_str(),
                                    main_gtk_window(windows_, context_.main_window.label),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!dialog.default_name.empty()) {
      std::filesystem::path p(dialog.default_name);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
    }
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    auto* cb = new std::function<void(std::optional<std::string>)>(done);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> result;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (name) result = name;
                         g_free(name);
                       }
                       g_object_unref(d);
                       if (*f) (*f)(std::move(result));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

struct DoneBox {
  Done done;
  std::string fallback_uri;  // tried when the first attempt fails
};

void launch_uri(const std::string& uri, DoneBox* box) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DoneBox> box(static_cast<DoneBox*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          if (box->done) box->done(std::nullopt);
        } else if (box->done) {
          box->done(gerror_text(error));
        } else if (error) {
          g_error_free(error);
        }
      },
      box);
}

void GtkShell::open_url(std::string url, Done done) {
  post_main([url = std::move(url), done = std::move(done)] { launch_uri(url, new DoneBox{done, {}}); });
}

void GtkShell::open_path(std::filesystem::path path, Done done) {
  post_main([path = std::move(path), done = std::move(done)] {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec) {
      if (done) done(ec.message());
      return;
    }
    auto absolute = std::filesystem::absolute(path, ec);
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    std::string file_uri = uri ? uri : "";
    g_free(uri);
    if (!std::filesystem::is_directory(status)) {
      launch_uri(file_uri, new DoneBox{done, {}});
      return;
    }
    // Directories go to the file manager's D-Bus service, else to the default handler of the folder.
    auto* box = new DoneBox{done, file_uri};
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri.c_str());
    g_dbus_connection_call(
        g_application_get_dbus_connection(g_application_get_default())
            ? g_application_get_dbus_connection(g_application_get_default())
            : nullptr,
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowFolders", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* box = static_cast<DoneBox*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            std::unique_ptr<DoneBox> owned(box);
            if (owned->done) owned->done(std::nullopt);
            return;
          }
          g_error_free(error);
          launch_uri(box->fallback_uri, box);
        },
        box);
  });
}

void GtkShell::notify(Notification n) {
  std::string app_name = context_.package.product_name;
  // libnotify talks to the notification server synchronously: keep it off the main thread.
  boost::asio::post(runtime::blocking_pool(), [n = std::move(n), app_name] {
    static std::once_flag init;
    std::call_once(init, [&] { notify_init(app_name.c_str()); });
    gchar* body = g_markup_escape_text(n.body.c_str(), -1);  // servers may read markup
    NotifyNotification* note = notify_notification_new(n.title.c_str(), body, nullptr);
    g_free(body);
    if (n.sound)
      notify_notification_set_hint_string(note, "sound-name", "message-new-instant");
    else
      notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) VLOG_WARN(kLog, "notification not shown: {}", gerror_text(error));
    g_object_unref(note);
  });
}

// G_APPLICATION_HANDLES_COMMAND_LINE's default "local-command-line" would parse GTK options from
// argv; we keep argv untouched so a later launch forwards it whole.

}  // namespace

int run(Builder builder, Context context, int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
  GtkShell shell(std::move(builder), std::move(context), automation);
  return shell.run(argc, argv);
}

}  // namespace shell::gtk
