/*
 * Takes the program from registration to exit around one GtkShell. The command-line signal leads
 * to first_activation for the first launch, which opens the main window, and to second_instance
 * for later ones. make_window joins each page to the one shared web context and enters it in
 * windows_, where events, automation and the tray code look it up. GTK and WebKit are used on the
 * main thread; post_main brings work there.
 */
#include "shell/gtk/gtk_shell.hpp"

// Start-up: the application object, single instance (D-Bus, or a socket without a session bus),
// the web context and its schemes, and the windows' pages. The other sections live beside this
// file (see gtk_shell_impl.hpp).
#include "runtime/log.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/page_script.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace shell::gtk {
namespace detail {

// May be called from any thread, as the idle source goes to the default main context. GLib carries
// only a pointer, so the function is boxed on the heap; the destroy callback deletes it after its
// single run, or if the source is dropped without running.
void post_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        // A C++ exception must not unwind through GLib's C frames, so it is stopped here and
        // logged.
        try {
          (*f)();
        } catch (const std::exception& e) {
          VLOG_ERROR(kLog, "main-thread function failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Takes over the error and frees it: the caller must not use it afterwards. Null is accepted and
// gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void GtkShell::on_startup(GApplication*, gpointer) {}

// Runs in the first instance for its own launch and for each one handed over by D-Bus. activated_
// tells the two apart: the first call opens the window, later ones bring another launch's
// arguments and directory.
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
  // The string still belongs to cmdline and may be null, so it is not freed and null becomes an
  // empty directory.
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  self->second_instance(std::move(args), cwd ? cwd : "");
  return 0;
}

// Both D-Bus launches and those from the instance socket end here. Unless the plugin is on and a
// hook is set, the later launch has no effect.
void GtkShell::second_instance(std::vector<std::string> args, std::string cwd) {
  if (builder_.plugin_single_instance && builder_.second_instance) {
    try {
      builder_.second_instance(*this, std::move(args), std::move(cwd));
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "second-instance hook failed: {}", e.what());
    }
  }
}

namespace {
// The web process's memory limit, in MB, from which the pressure thresholds are taken.
constexpr guint kPageMemoryLimitMb = 512;
}  // namespace

// Built on first use and then reused, so all windows share its storage and schemes.
// builder_.schemes and automation_ are read only during that first call.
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
  // One long-lived page, not a browser: no cache of pages gone by, caches sized for a document
  // viewer, and WebKit asked to free memory well before its desktop defaults would (the web
  // process first releases caches at a third of the limit, harder at half).
  auto* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  // Fractions of the limit: with 512 MB, about 169 MB here and 256 MB for the strict one.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  // This applies to network processes started after the call, so it comes before the data manager
  // is made.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
  auto data = GRef<WebKitWebsiteDataManager>::adopt(
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr));
  // These properties can be set only at construction, hence g_object_new. The context copies the
  // pressure settings, so ours are freed right after.
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::string app_scheme(kAppScheme);
  // Secure keeps the scheme's content from counting as insecure beside https; CORS-enabled lets
  // pages of another origin request it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, app_scheme.c_str(), &GtkShell::on_app_scheme, this, nullptr);
  check_location_service();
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
                                          // Automation gets the main window's existing view, not a
                                          // new one, and null when that window is not in the map.
                                          auto it = s->windows_.find(s->context_.main_window.label);
                                          return it == s->windows_.end() ? nullptr : it->second->view;
                                        }),
                                        data);
                     }),
                     this);
  }
  return web_context_;
}

void GtkShell::emit_to_pages(std::string_view event, const std::string& payload_json) {
  // g_variant_new_string accepts only UTF-8, so other bytes are refused before anything is queued.
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    VLOG_ERROR(kLog, "event {} not delivered: its payload is not UTF-8", event);
    return;
  }
  // The strings are copied because the caller's may be gone when this runs. windows_ is read
  // inside the posted function, so on the main thread.
  post_main([this, event = std::string(event), payload = payload_json] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // A new variant is floating, and the first call that used it could take it over. Holding a
    // reference lets one dictionary serve all the windows in the loop.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    const std::string_view body = core::kEventFunctionBody;
    for (auto& [label, w] : windows_)
      if (!w->call)  // call windows receive no application events
        webkit_web_view_call_async_javascript_function(w->view, body.data(), static_cast<gssize>(body.size()),
                                                       arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
  });
}

// Fills a GTK window the caller has made with a web view and enters it under label. A call spec
// turns it into a call window, which gets no events, plugin scripts, default policy, automation or
// drag and drop from here.
Window& GtkShell::make_window(const std::string& label, GtkWidget* gtk_window, std::optional<CallWindowSpec> call) {
  auto w = std::make_unique<Window>();
  w->label = label;
  w->window = gtk_window;
  w->call = std::move(call);
  w->shell = this;
  w->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());

  core::PageScriptOptions options;
  options.events = !w->call;
  options.dialog = !w->call && builder_.plugin_dialog;
  options.notification = !w->call && builder_.plugin_notification;
  options.opener = !w->call && builder_.plugin_opener;
  std::string script = core::page_script(options);
  auto add_script = [&](const std::string& text) {
    // Top frame only: documents embedded in the page do not get these scripts.
    WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), s);
    webkit_user_script_unref(s);
  };
  add_script(script);
  if (w->call && !w->call->init_script.empty()) add_script(w->call->init_script);

  std::string handler(core::kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), handler.c_str(), nullptr);
  // The signal's detail is the handler's name, so only messages sent to that handler arrive. The
  // raw Window pointer given here stays good after the move into windows_, which moves the
  // unique_ptr and not the object.
  g_signal_connect(w->content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkShell::on_bridge_message), w.get());

  std::string csp;
  if (!w->call) csp = core::csp_with_script_hash(context_.csp, context_.assets.global_script_hash);
  bool automated = automation_ && !w->call;
  // The policy comes last because it is optional: with an empty csp its name is null, which ends
  // the property list there and leaves the view without a default policy.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                         w->content.get(), "is-controlled-by-automation", automated ? TRUE : FALSE,
                                         csp.empty() ? nullptr : "default-content-security-policy",
                                         csp.empty() ? nullptr : csp.c_str(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);  // nothing of ours draws with it
  // The page is flat text and lists: painting it straight into the window's buffer costs less
  // time and memory than compositing layers through GL, which without a GPU is drawn in software.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // This only lets the page ask for a capture device; the request itself comes to on_permission.
  if (!w->call) webkit_settings_set_enable_media_stream(settings, TRUE);
  // Under automation (the window tests) the microphone is WebKit's stand-in device, so voice
  // messages can be recorded on machines without sound hardware.
  if (!w->call && automated) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkShell::on_permission), w.get());
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(w->view));
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
  if (!w->call) attach_drag_and_drop(*w);

  // Taken before the move below leaves w empty.
  Window& ref = *w;
  windows_[label] = std::move(w);
  // The lock covers labels_ alone; windows_ has been written above without it.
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
    auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    // Both the write and the close must succeed before the image is used; otherwise the window
    // simply has no icon of its own.
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(context_.window_icon_png.data()),
                                context_.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      // The pixbuf belongs to the loader, so it is not released here; the window takes its own
      // reference.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(GTK_WINDOW(win), icon);
    }
  }
  Window& w = make_window(cfg.label, win, std::nullopt);
  // One leading slash is dropped so that "/index.html" and "index.html" give the same address; an
  // empty url gives the origin's root.
  std::string url = std::string(kAppOrigin) + "/" + (cfg.url.empty() || cfg.url[0] != '/' ? cfg.url : cfg.url.substr(1));
  webkit_web_view_load_uri(w.view, url.c_str());
  gtk_widget_show_all(win);

  // The hook runs last, when the main window is already in windows_ and its page has begun to
  // load.
  if (builder_.setup_hook) {
    try {
      builder_.setup_hook(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while running %s: %s\n", context_.package.product_name.c_str(), e.what());
      // A failed hook ends the program: with quitting_ set, run() returns this 101 in place of
      // GApplication's own status.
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
    // Shown first, since iconifying a window that is still hidden would not bring it back.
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
  // Registering ahead of g_application_run shows early whether there is a bus and whether another
  // instance already holds the identifier.
  bool registered = g_application_register(G_APPLICATION(app_), nullptr, &error);
  // Registration can succeed without a bus, but GApplication then cannot see other instances, so
  // that case takes the socket path as well.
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
    // True means a running instance took the arguments, so this launch is over. Otherwise this
    // process becomes the one that listens.
    if (InstanceSocket::hand_over(socket_path, args, cwd)) return 0;
    instance_socket_ = std::make_unique<InstanceSocket>(socket_path, [this](std::vector<std::string> a, std::string c) {
      second_instance(std::move(a), std::move(c));
    });
    if (!registered) {
      // Registration failed outright: run as a plain GTK program.
      g_object_unref(app_);
      // Without an identifier and with NON_UNIQUE it does not look for other instances, and its
      // command line is handled in this process.
      app_ = gtk_application_new(nullptr, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
      g_signal_connect(app_, "command-line", G_CALLBACK(&GtkShell::on_command_line), this);
    }
  }
  // The replacement object is not registered until g_application_run, and is_remote may be asked
  // only of a registered one, so that is tested first.
  bool remote = g_application_get_is_registered(G_APPLICATION(app_)) && g_application_get_is_remote(G_APPLICATION(app_));
  // In a remote launch this passes the command line to the first instance and returns the status
  // given there; otherwise it runs the main loop until the program quits.
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  if (remote) {
    g_object_unref(app_);
    return status;  // a later launch: handed over
  }
  // The main loop has ended, so nothing posted from now on would run.
  runtime::set_main_poster({});
  instance_socket_.reset();
  return quitting_ ? exit_code_ : status;
}

}  // namespace detail

int run(Builder builder, Context context, int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
  // Signal handlers hold this object's raw address, so it must outlive the main loop; it does,
  // because run() returns only after the loop has ended.
  detail::GtkShell shell(std::move(builder), std::move(context), automation);
  return shell.run(argc, argv);
}

}  // namespace shell::gtk
