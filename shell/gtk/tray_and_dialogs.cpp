// The tray icon, the native dialogs, opening links and folders, and desktop notifications.
#include "runtime/log.hpp"
#include "runtime/executor.hpp"
#include "shell/gtk/desktop_notification.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/opener.hpp"

#include <boost/asio/post.hpp>

namespace shell::gtk::detail {

namespace {

// Turns each ASCII letter into a two-character bracket class so the pattern matches either case:
// "mp3" becomes "*.[mM][pP]3". Other characters are copied unchanged, so a glob metacharacter in
// ext keeps its special meaning.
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

// Adds one GtkFileFilter per entry, in the order given. New filters start with a floating
// reference that the chooser takes over, so nothing is unreferenced here.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_glob(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

// Both checks run before tray_ is overwritten, so a rejected call leaves the spec of the existing
// icon, and the handlers reached through it, untouched.
void GtkShell::create_tray(TraySpec spec) {
  if (spec.id.empty()) throw Error("tray icon needs an id");
  if (tray_icon_) throw Error("a tray icon already exists");
  tray_ = std::move(spec);
  // This connection is borrowed from the GApplication and must not be released here. It can be
  // null even when app_ is set, which is why the fallback below tests bus and not app_.
  GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
  // Holds the fallback connection only until this function returns; the tray keeps its own
  // reference to the bus it is given.
  GRef<GDBusConnection> own_bus;
  if (!bus) {
    GError* error = nullptr;
    own_bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!own_bus) {
      // Without a session bus there is no tray host either; the main window minimises instead.
      VLOG_WARN(kLog, "no tray icon without a session bus: {}", gerror_text(error));
      // tray_icon_ stays null although tray_ already holds the spec, so a later call gets past the
      // duplicate check and tries again.
      return;
    }
    bus = own_bus.get();
  }
  StatusNotifierTray::Callbacks callbacks;
  // The handlers are looked up in tray_ when an event arrives, and an unset one is skipped. The
  // lambdas capture this, so the tray object must not outlive the shell.
  callbacks.on_menu = [this](const std::string& id) {
    if (tray_.on_menu) tray_.on_menu(*this, id);
  };
  callbacks.on_icon_event = [this](const TrayIconEvent& event) {
    if (tray_.on_icon_event) tray_.on_icon_event(*this, event);
  };
  callbacks.on_availability = [this](bool available) { tray_availability(available); };
  tray_icon_ = std::make_unique<StatusNotifierTray>(bus, tray_, context_.package.product_name, std::move(callbacks));
}

// Returns null when the main window is missing or hidden. The dialogs pass the result straight on
// as their parent, and GTK accepts null there as "no parent".
GtkWindow* GtkShell::visible_main_window() const {
  auto it = windows_.find(context_.main_window.label);
  if (it == windows_.end() || !gtk_widget_get_visible(it->second->window)) return nullptr;
  return GTK_WINDOW(it->second->window);
}

void GtkShell::message_dialog(MessageDialog dialog, std::function<void(bool ok)> done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)] {
    GtkMessageType type = dialog.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                          : dialog.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                              : GTK_MESSAGE_INFO;
    // The message goes in as an argument to "%s", so a percent sign in it is shown as text and not
    // read as a format directive.
    GtkWidget* box = gtk_message_dialog_new(
        visible_main_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
        dialog.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    // The heap copy belongs to the signal connection: the destroy notifier passed below deletes it
    // when the closure goes away, even if no response was ever delivered.
    auto* cb = new std::function<void(bool)>(done);
    g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* f = static_cast<std::function<void(bool)>*>(data);
                            // Closing the window without pressing a button gives a different
                            // response code, so it is reported as false, just like Cancel.
                            bool ok = response == GTK_RESPONSE_OK;
                            // Copied out first because destroying the dialog drops the connection
                            // that owns *f. Calling fn last means the dialog is already gone when
                            // the caller's code runs.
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
    // An empty title becomes null, which lets GTK choose its own. The caller owns the returned
    // reference, and the response handler below gives it up.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.empty() ? nullptr : dialog.title.c_str(), visible_main_window(),
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple);
    if (!dialog.default_path.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.default_path.c_str());
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    auto* cb = new std::function<void(std::optional<std::vector<std::string>>)>(done);
    // No destroy notifier is given here, unlike in message_dialog. The handler itself takes
    // ownership of cb and releases the chooser, so it has to run exactly once per chooser.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::vector<std::string>>)>> f(
                           static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data));
                       std::optional<std::vector<std::string>> result;
                       // Any other response leaves result empty, so the caller can tell a
                       // cancelled dialog (nullopt) from an accepted one (a vector).
                       if (response == GTK_RESPONSE_ACCEPT) {
                         result.emplace();
                         // Both the list and its strings belong to the caller, so the paths are
                         // copied into result and then everything is freed in one call.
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
                                    visible_main_window(),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    // A default name may carry a folder: "/tmp/out/a.txt" opens /tmp/out with "a.txt" filled in,
    // while plain "a.txt" leaves the folder to the chooser.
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
                         // GTK returns null when the choice has no local path. The caller then
                         // gets nullopt, the same as for a cancel.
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

void GtkShell::open_url(std::string url, Done done) {
  post_main([url = std::move(url), done = std::move(done)] { launch_uri(url, std::move(done)); });
}

void GtkShell::open_path(std::filesystem::path path, Done done) {
  post_main([this, path = std::move(path), done = std::move(done)]() mutable {
    std::error_code ec;
    // status() follows symbolic links, so a link to a directory is handled as a folder further
    // down.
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
      launch_uri(file_uri, std::move(done));
      return;
    }
    // Folders take their own route, with the application's bus connection, or null when there is
    // no application.
    show_folder(app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr, file_uri, std::move(done));
  });
}

void GtkShell::notify(Notification n) {
  // Copied here so that the pool task holds its own name and never touches the shell from another
  // thread.
  std::string app_name = context_.package.product_name;
  // libnotify talks to the notification service synchronously: keep it off the main thread.
  boost::asio::post(runtime::blocking_pool(), [n = std::move(n), app_name] {
    // A failure is only logged; notify() has no way to report it to its caller.
    if (auto error = show_desktop_notification(app_name, n)) VLOG_WARN(kLog, "notification not shown: {}", *error);
  });
}

}  // namespace shell::gtk::detail
