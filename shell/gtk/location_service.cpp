// The system's location service. WebKit reads positions from GeoClue on the system bus by itself;
// this only finds out at start-up whether the service exists, so that on a system without one a
// position request fails at once with a plain sentence instead of a connection error.
#include "runtime/log.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

#include <gio/gio.h>

namespace shell::gtk::detail {

namespace {

constexpr const char* kGeoClueName = "org.freedesktop.GeoClue2";
// Applies to each call, so the two made in a row leave the answer unknown for about 4 seconds at
// worst once the bus is connected.
constexpr gint kBusTimeoutMs = 2000;

// Returns the reply, which the caller must unref, or null after logging the failure; gerror_text
// frees the error.
GVariant* bus_call_finish(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) VLOG_INFO(kLog, "location service check: {}", gerror_text(error));
  return reply;
}

// A floating args is taken over by the call, and null stands for a method without arguments. A
// reply of another type than reply_type arrives as an error, so the callbacks can unpack theirs
// without checking.
void bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
              GAsyncReadyCallback done, gpointer data) {
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                         G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, done, data);
}

}  // namespace

// Works in asynchronous steps, each started from the callback of the one before: connect to the
// bus, ask whether the name has an owner and, if not, look through the activatable names.
// web_context_ must exist already, because the "start" handler is connected right away, while
// location_service_ may still be unknown.
void GtkShell::check_location_service() {
  // Running, or startable on demand (GeoClue is usually bus-activated), both count.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
          VLOG_INFO(kLog, "no system bus, so no location service: {}", gerror_text(error));
          self->location_service_ = LocationService::absent;
          return;
        }
        bus_call(
            bus, "NameHasOwner", g_variant_new("(s)", kGeoClueName), "(b)",
            +[](GObject* source, GAsyncResult* result, gpointer data) {
              auto* self = static_cast<GtkShell*>(data);
              GVariant* reply = bus_call_finish(source, result);
              // Stays FALSE when the call failed, so a failure here doesn't decide anything but
              // leads on to the second question. g_variant_get writes a whole gboolean, so a bool
              // would be too small.
              gboolean owned = FALSE;
              if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
              }
              if (owned) {
                self->location_service_ = LocationService::present;
                return;
              }
              bus_call(
                  G_DBUS_CONNECTION(source), "ListActivatableNames", nullptr, "(as)",
                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* self = static_cast<GtkShell*>(data);
                    bool found = false;
                    if (GVariant* reply = bus_call_finish(source, result)) {
                      GVariantIter* names = nullptr;
                      const gchar* name = nullptr;
                      // The iterator is allocated and needs freeing; the names it yields are
                      // borrowed from the reply, which must therefore outlive the loop.
                      g_variant_get(reply, "(as)", &names);
                      while (g_variant_iter_next(names, "&s", &name)) found = found || g_strcmp0(name, kGeoClueName) == 0;
                      g_variant_iter_free(names);
                      g_variant_unref(reply);
                    }
                    // A failed call ends here too with found still false, and so counts as absent.
                    self->location_service_ = found ? LocationService::present : LocationService::absent;
                    if (!found) VLOG_INFO(kLog, "the system bus offers no location service");
                  },
                  self);
            },
            self);
        // The pending call holds its own reference to the connection.
        g_object_unref(bus);
      },
      this);

  g_signal_connect(webkit_web_context_get_geolocation_manager(web_context_), "start",
                   G_CALLBACK(+[](WebKitGeolocationManager* manager, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     // Unknown yet, or present: WebKit asks the service itself.
                     if (self->location_service_ != LocationService::absent) return FALSE;
                     auto held = GRef<WebKitGeolocationManager>::share(manager);
                     // Deferred so that WebKit gets TRUE, meaning the request is handled, before
                     // it hears of the failure; held keeps the manager alive until then.
                     post_main([held] { webkit_geolocation_manager_failed(held.get(), kNoLocationServiceText); });
                     return TRUE;
                   }),
                   this);
}

}  // namespace shell::gtk::detail
