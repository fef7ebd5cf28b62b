/*
 * Answers desktop notification calls on a thread of its own, which runs a private GLib main loop
 * and bus connection. Incoming calls are handled on that thread and stored in a shared state under
 * a mutex, where test threads read them or wait for a match. The constructor returns only once the
 * bus name is owned, which the thread reports through a promise. Shutdown quits the loop, joins
 * the thread and only then frees the loop and its context.
 */
#include "tests/support/notifications/stand_in_service.hpp"

#include <gio/gio.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velto::testing {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks incoming calls against this description, so on_call can unpack the parameters
// without testing their type. A new method needs an entry here as well as a branch there.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

struct StandInNotificationService::State {
  // Call it once, after the thread has been joined, because the thread uses both objects until it
  // ends.
  friend void release(State& s) {
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
  }
  // Guards the list of notifications and the next id.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Shown> shown;
  // Starts at 1 because the notification protocol does not allow 0 as an id.
  std::uint32_t next_id = 1;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::promise<std::string> ready;  // empty text: the name is owned
  std::optional<std::filesystem::path> record_to;

  // Needs record_to to be set, and runs under the mutex. The file is opened and closed for each
  // line, so a reader sees a notification soon after it is shown. With the sound "ping" and no
  // suppression, hints is {"sound-name":"ping"}; a suppress-sound of false is left out, just like
  // a missing one.
  void record(const Shown& s) const {
    nlohmann::json hints = nlohmann::json::object();
    if (s.sound_name) hints["sound-name"] = *s.sound_name;
    if (s.suppress_sound) hints["suppress-sound"] = true;
    nlohmann::json line = {{"app", s.app_name}, {"summary", s.summary}, {"body", s.body}, {"hints", hints}};
    std::ofstream(*record_to, std::ios::app) << line.dump() << '\n';
  }

  // Runs on the service thread. Each branch must answer the invocation exactly once, or the caller
  // waits until its timeout.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "velto tests", "1", "1.2"));
    } else if (m == "CloseNotification") {
      // Only acknowledges the call: the recorded notification stays and no NotificationClosed
      // signal is sent.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      // The "&s" strings are borrowed from the parameters, so they are copied into Shown before
      // the reply gives up the invocation. The "@" values are new references and are released
      // below.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown s{app, summary, body, std::nullopt, false};
      const gchar* sound = nullptr;
      // Succeeds only if the hint exists and is a string. The text belongs to hints, so it is
      // copied before hints is released.
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound_name = sound;
      gboolean suppress = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) s.suppress_sound = suppress;
      g_variant_unref(actions);
      g_variant_unref(hints);
      std::uint32_t id;
      {
        std::lock_guard lock(self->mutex);
        if (self->record_to) self->record(s);
        self->shown.push_back(std::move(s));
        // The id to replace is ignored: three calls get 1, 2 and 3 even if the third asks to
        // replace 1.
        id = self->next_id++;
      }
      self->changed.notify_all();
      // Sent after recording, so a sender that has its reply can rely on shown() containing the
      // notification.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }
};

StandInNotificationService::StandInNotificationService(std::optional<std::filesystem::path> record_to)
    : state_(std::make_shared<State>()) {
  state_->record_to = std::move(record_to);
  auto ready = state_->ready.get_future();
  thread_ = std::thread([state = state_] {
    state->context = g_main_context_new();
    // GDBus delivers calls and name callbacks to the context that is the thread's default at
    // registration, so this must come before both.
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A private connection, because g_bus_get_sync would return one shared by the whole process,
    // and closing that at the end would cut off its other users.
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    guint object = 0, owner = 0;
    if (!connection) {
      // The loop is never run in this case; the text reaches the constructor, which throws it.
      state->ready.set_value(std::string("no session bus: ") + (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
    } else {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      const GDBusInterfaceVTable vtable{&State::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name finds the object.
      // GDBus keeps its own reference to the interface and a copy of the vtable, so both locals
      // may go.
      object = g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, state.get(), nullptr,
                                                 nullptr);
      g_dbus_node_info_unref(node);
      // Queued behind another owner (a test of the same suite in a parallel process), it gets
      // the name once that one lets go.
      owner = g_bus_own_name_on_connection(
          connection, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer d) {
            // If the name is lost and gained again, set_value throws the second time, and an
            // exception must not pass through GLib's C code.
            try {
              static_cast<State*>(d)->ready.set_value("");
            } catch (const std::future_error&) {
            }
          },
          nullptr, state.get(), nullptr);
      g_main_loop_run(state->loop);
      g_bus_unown_name(owner);
      g_dbus_connection_unregister_object(connection, object);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(state->context);
  });
  // This text stands if the wait runs out; an empty text from the promise means success.
  std::string failure = "another notification service keeps the name";
  if (ready.wait_for(std::chrono::seconds(120)) == std::future_status::ready) failure = ready.get();
  if (!failure.empty()) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the program.
    stop();
    throw std::runtime_error(failure);
  }
}

void StandInNotificationService::stop() {
  // After the first stop the thread is no longer joinable, so the loop and context are not
  // released twice.
  if (!thread_.joinable()) return;
  // Runs the quit on the loop's own thread, so it takes effect between two callbacks.
  g_main_context_invoke(
      state_->context, +[](gpointer d) -> gboolean {
        g_main_loop_quit(static_cast<State*>(d)->loop);
        return G_SOURCE_REMOVE;
      },
      state_.get());
  thread_.join();
  release(*state_);
}

StandInNotificationService::~StandInNotificationService() { stop(); }

std::vector<StandInNotificationService::Shown> StandInNotificationService::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

// Earlier notifications are checked before any waiting, and each wake-up scans the list from the
// start, so the oldest match wins. The match function runs with the mutex held and must not call
// shown() or wait_for() on this service, which would deadlock. The result is empty when the limit
// passes.
std::optional<StandInNotificationService::Shown> StandInNotificationService::wait_for(
    const std::function<bool(const Shown&)>& match, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  std::optional<Shown> found;
  state_->changed.wait_for(lock, limit, [&] {
    for (const Shown& s : state_->shown)
      if (match(s)) {
        found = s;
        return true;
      }
    return false;
  });
  return found;
}

}  // namespace velto::testing
