/*
 * Hands URIs to the desktop's default handlers and shows folders through the file manager's D-Bus
 * service, with the first way as the fallback for the second. Both return at once and answer from
 * a GLib callback, so the Done travels on the heap and is freed by the callback that takes it
 * over. An empty Done is accepted.
 */
#include "shell/gtk/opener.hpp"

#include <memory>

#include "shell/gtk/gobject_ref.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/software_drawing.hpp"

namespace shell::gtk {

void launch_uri(const std::string& uri, Done done) {
  // The launch holds its own reference to the context while it runs.
  auto context = GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
  leave_out_software_drawing(context.get());
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context.get(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          if (*done) (*done)(std::nullopt);
        } else {
          std::string text = detail::gerror_text(error);
          if (*done) (*done)(std::move(text));
        }
      },
      new Done(std::move(done)));
}

void show_folder(GDBusConnection* bus, const std::string& file_uri, Done done) {
  if (!bus) {
    // No session bus, so no file manager service to ask.
    launch_uri(file_uri, std::move(done));
    return;
  }
  struct Pending {
    Done done;
    std::string file_uri;
  };
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri.c_str());
  // The call consumes the builder, so it needs no clearing. With no flags set the bus may start
  // the service if it isn't running; 5 seconds without a reply count as a failure.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowFolders", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          if (pending->done) pending->done(std::nullopt);
          return;
        }
        // This error is dropped, as the caller hears only how the fallback went. Moving done into
        // launch_uri keeps it to one answer.
        g_error_free(error);
        launch_uri(pending->file_uri, std::move(pending->done));
      },
      new Pending{std::move(done), file_uri});
}

}  // namespace shell::gtk
