/*
 * Puts an icon with a menu in the desktop's tray by exporting two D-Bus objects, the item and its
 * menu, which the tray host reads and calls. Registration with the watcher is sent once the bus
 * name is settled and the watcher is present, in whichever order these come. After it succeeds,
 * the watcher is asked whether a host exists, and changes in the answer go to on_availability.
 * Calls from the host become icon and menu callbacks. generation_ changes whenever the watcher
 * comes or goes, so replies meant for an earlier one are dropped.
 */
#include "shell/gtk/tray.hpp"

#include "runtime/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace shell::gtk {

namespace {

constexpr const char* kLog = "velto_shell::gtk";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
constexpr int kMaxIconSize = 128;  // larger window icons are scaled down for the host

// GDBus checks the arguments of incoming calls against this description before on_item_call runs,
// so the handler unpacks them without testing their types. A changed signature here needs the same
// change in the handler's format strings, and a new property needs a branch in on_item_property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The signatures here must agree with the format strings in on_menu_call, both for the arguments
// it unpacks and for the values it returns.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Holds width * height * 4 bytes in argb, row after row without padding, with the alpha byte first
// in each pixel.
struct Decoded {
  int width = 0;
  int height = 0;
  std::string argb;
};

// Decodes image bytes (PNG) into the item's pixmap form (ARGB32, network byte order).
std::optional<Decoded> decode_icon(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  // The loader has to be closed even after a failed write. The error pointer is passed only if the
  // write succeeded, because a GError that is already set must not be set again.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    VLOG_WARN(kLog, "tray icon image not readable: {}", error ? error->message : "no image");
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::nullopt;
  }
  // The pixbuf belongs to the loader, so it needs a reference of its own before the loader is
  // released.
  g_object_ref(pixbuf);
  g_object_unref(loader);
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (std::max(w, h) > kMaxIconSize) {
    // The longer side becomes 128 and the other keeps the proportion: 512 x 256 becomes 128 x 64.
    // The lower bound matters for very thin images: 1000 x 4 would give a height of 4 * 128 / 1000
    // = 0, which is raised to 1.
    int sw = std::max(1, w * kMaxIconSize / std::max(w, h)), sh = std::max(1, h * kMaxIconSize / std::max(w, h));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, sw, sh, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
    w = sw;
    h = sh;
  }
  Decoded out;
  out.width = w;
  out.height = h;
  out.argb.resize(static_cast<size_t>(w) * h * 4);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  size_t o = 0;
  for (int y = 0; y < h; ++y) {
    // Rows may be padded, so each one is found through the row stride and not by running on from
    // the end of the last.
    const guchar* p = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x, p += channels) {
      // GdkPixbuf stores red, green, blue and then alpha, so alpha is moved to the front: 10, 20,
      // 30, 40 becomes 40, 10, 20, 30. Images without an alpha channel get 0xff, fully opaque.
      out.argb[o++] = static_cast<char>(alpha ? p[3] : 0xff);
      out.argb[o++] = static_cast<char>(p[0]);
      out.argb[o++] = static_cast<char>(p[1]);
      out.argb[o++] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(pixbuf);
  return out;
}

// Parses a description and returns its first interface with a reference that the caller must
// release. Throws Error with the parser's message if the XML is not accepted.
GDBusInterfaceInfo* interface_info(const char* xml) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!node) {
    std::string text = error->message;
    g_error_free(error);
    throw Error("tray interface description: " + text);
  }
  // The interface is owned by the node, so it gets its own reference before the node is released.
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return info;
}

// Tells whether a host asked for this property. A null or empty list of names counts as asking for
// all of them.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; *n; ++n)
    if (std::strcmp(*n, name) == 0) found = true;
  // Only the array was allocated; the strings belong to the variant and must not be freed.
  g_free(list);
  return found;
}

// What an answer to an asynchronous call needs to find its tray, unless the tray has gone
// (cancelled) or the watcher it was meant for has gone (another generation).
struct Pending {
  StatusNotifierTray* self;
  unsigned generation;
};

// Gives each tray of this process its own number, so that their bus names differ.
std::atomic<int> next_item_number{1};

}  // namespace

StatusNotifierTray::StatusNotifierTray(GDBusConnection* bus, const TraySpec& spec, std::string title,
                                       Callbacks callbacks)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      cancel_(g_cancellable_new()),
      id_(spec.id),
      title_(std::move(title)),
      tooltip_(spec.tooltip),
      item_is_menu_(spec.menu_on_left_click),
      callbacks_(std::move(callbacks)) {
  // Menu numbers start at 1 because 0 stands for the root of the menu. Three items get 1, 2 and 3,
  // whatever ids the program gave them.
  int next = 1;
  for (const auto& item : spec.menu) menu_.push_back({next++, item});
  // An icon that can't be decoded leaves icon_ empty, and the tray is created all the same with an
  // empty pixmap list.
  if (!spec.icon_png.empty())
    if (auto icon = decode_icon(spec.icon_png)) icon_.push_back({icon->width, icon->height, std::move(icon->argb)});

  GDBusInterfaceInfo* item_info = interface_info(kItemXml);
  GDBusInterfaceInfo* menu_info = interface_info(kMenuXml);
  // The null entry is the property setter, which is not needed because the properties are all
  // declared read-only.
  const GDBusInterfaceVTable item_vtable{&StatusNotifierTray::on_item_call, &StatusNotifierTray::on_item_property,
                                         nullptr, {}};
  const GDBusInterfaceVTable menu_vtable{&StatusNotifierTray::on_menu_call, &StatusNotifierTray::on_menu_property,
                                         nullptr, {}};
  GError* error = nullptr;
  // The menu is exported only if the item was, so error is set at most once and holds the first
  // failure.
  item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, item_info, &item_vtable, this, nullptr, &error);
  if (item_reg_)
    menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info, &menu_vtable, this, nullptr, &error);
  // The connection keeps its own references to the descriptions, so these are released whether or
  // not the export worked.
  g_dbus_interface_info_unref(item_info);
  g_dbus_interface_info_unref(menu_info);
  // The destructor doesn't run for a constructor that throws, so what was acquired is given back
  // by hand. The menu is the last step, so only the item can still be exported at this point.
  if (!item_reg_ || !menu_reg_) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
    g_object_unref(cancel_);
    g_object_unref(bus_);
    throw Error("the tray icon could not be created: " + text);
  }

  // The member filter is null, so each signal of the watcher's interface on this path arrives here
  // and the callback picks out the two about hosts.
  host_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherIface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer d) {
        auto* self = static_cast<StatusNotifierTray*>(d);
        // Hosts come and go on their own; ask again whether one is left.
        if (self->registered_ && (std::strcmp(signal, "StatusNotifierHostRegistered") == 0 ||
                                  std::strcmp(signal, "StatusNotifierHostUnregistered") == 0))
          self->registered(true);
      },
      this, nullptr);

  // Process 4242 gives its first tray the name org.kde.StatusNotifierItem-4242-1.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_item_number++);
  owner_id_ = g_bus_own_name_on_connection(
      bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<StatusNotifierTray*>(d)->name_settled(); },
      +[](GDBusConnection* c, const gchar* name, gpointer d) {
        auto* self = static_cast<StatusNotifierTray*>(d);
        // Without the well-known name the watcher can still reach the item by the unique name.
        const gchar* unique = c ? g_dbus_connection_get_unique_name(c) : nullptr;
        // Without a connection or a unique name there is nothing the watcher could reach, so the
        // name stays unsettled.
        if (!unique) return;
        VLOG_WARN(kLog, "tray: bus name {} not owned; registering as {}", name, unique);
        self->bus_name_ = unique;
        // The item may already be registered under the name just lost. Clearing the flag lets
        // name_settled register it again under the unique name.
        self->registered_ = false;
        self->name_settled();
      },
      this, nullptr);
  // Watching reports the present state first, so a watcher that was already running is noticed as
  // well as one that starts later.
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
        static_cast<StatusNotifierTray*>(d)->watcher_appeared();
      },
      +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<StatusNotifierTray*>(d)->watcher_vanished(); },
      this, nullptr);
}

// Cancels first, so that replies still on their way come back as cancelled, the one case in which
// their callbacks leave the tray alone. The watches, the name and the exported objects carry this
// as their data and have to go before the members do. The connection is released last because the
// calls before it use it.
StatusNotifierTray::~StatusNotifierTray() {
  g_cancellable_cancel(cancel_);
  g_bus_unwatch_name(watch_id_);
  g_bus_unown_name(owner_id_);
  g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
  g_dbus_connection_unregister_object(bus_, menu_reg_);
  g_dbus_connection_unregister_object(bus_, item_reg_);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

// ---------------------------------------------------------------------------------------------
// Registration with the watcher

void StatusNotifierTray::name_settled() {
  // Reached both when the well-known name is acquired and when the unique name takes its place. If
  // the watcher isn't there yet, watcher_appeared sends the registration later.
  name_settled_ = true;
  if (watcher_present_ && !registered_) register_with_watcher();
}

// A watcher that has just appeared doesn't know the item, so an earlier registration no longer
// counts. If the name isn't settled yet, name_settled registers once it is.
void StatusNotifierTray::watcher_appeared() {
  watcher_present_ = true;
  registered_ = false;
  // Makes replies from before stale: a call sent at generation 4 and answered at generation 5 is
  // ignored.
  ++generation_;
  if (name_settled_) register_with_watcher();
}

// Without a watcher no host can find the item, so the tray becomes unavailable at once. The new
// generation keeps a late reply from making it available again.
void StatusNotifierTray::watcher_vanished() {
  watcher_present_ = false;
  registered_ = false;
  ++generation_;
  set_available(false);
}

// Sends the registration without waiting. The reply leads to registered(), unless the tray or the
// watcher it was meant for has gone by then.
void StatusNotifierTray::register_with_watcher() {
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherIface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership here frees the record on every way out of the callback.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // The content of the reply is not needed. After this the pointer is only compared with
        // null, to tell success from failure, and never read.
        if (reply) g_variant_unref(reply);
        // Has to come before pending->self is touched, because a cancelled call means the
        // destructor has run and that pointer dangles.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the tray is gone
        }
        auto* self = pending->self;
        if (pending->generation != self->generation_) {
          if (error) g_error_free(error);
          return;
        }
        if (error) {
          VLOG_WARN(kLog, "tray: the watcher refused the item: {}", error->message);
          g_error_free(error);
        }
        self->registered(reply != nullptr);
      },
      new Pending{this, generation_});
}

// Records the watcher's answer. Success alone doesn't make the tray available, since a watcher can
// run without a host, so the watcher is asked about that next. The host signals also come through
// here with true, just to repeat the question.
void StatusNotifierTray::registered(bool ok) {
  registered_ = ok;
  if (!ok) {
    set_available(false);
    return;
  }
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherIface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* self = pending->self;
        // A watcher without the property is taken to have a host.
        bool host = true;
        // The property arrives wrapped in a variant. An error or a value that isn't a boolean
        // leaves host at true.
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        // Both tests are needed: losing the bus name clears registered_ without changing
        // generation_, and a new watcher may have registered the item again since this question
        // was sent.
        if (pending->generation == self->generation_ && self->registered_) self->host_state(host);
      },
      new Pending{this, generation_});
}

void StatusNotifierTray::host_state(bool registered) { set_available(registered); }

void StatusNotifierTray::set_available(bool value) {
  // The exchange yields the previous value, so the handler hears only of changes and not of
  // repeated answers.
  if (available_.exchange(value) == value) return;
  VLOG_DEBUG(kLog, "tray host {}", value ? "present" : "gone");
  if (callbacks_.on_availability) {
    // The callers are reached from GLib's C callbacks, through which an exception must not pass,
    // so it is logged here.
    try {
      callbacks_.on_availability(value);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "tray availability handler failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// org.kde.StatusNotifierItem

GVariant* StatusNotifierTray::pixmaps() const {
  // Builds the list of (width, height, bytes) the host draws from. With no decoded icon it is an
  // empty array of the same type.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : icon_)
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  return g_variant_builder_end(&builder);
}

// Handles the host's calls on the icon. Each invocation is answered exactly once, including the
// methods that do nothing here, so that the host doesn't wait for a reply.
void StatusNotifierTray::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* params, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<StatusNotifierTray*>(data);
  if (std::strcmp(method, "Activate") == 0 || std::strcmp(method, "SecondaryActivate") == 0) {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // The answer goes out before the handler runs, so the host doesn't have to wait for whatever
    // the handler does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::click;
    // Only the two method names tested above get this far, so the first letter is enough to tell
    // them apart.
    event.button = method[0] == 'A' ? MouseButton::left : MouseButton::middle;
    // The call reports a finished click, so a single event with the button up stands for it and no
    // press comes before.
    event.state = ButtonState::up;
    event.x = x;
    event.y = y;
    event.tray_id = self->id_;
    if (self->callbacks_.on_icon_event) {
      try {
        self->callbacks_.on_icon_event(event);
      } catch (const std::exception& e) {
        VLOG_ERROR(kLog, "tray icon handler failed: {}", e.what());
      }
    }
    return;
  }
  // ContextMenu: the host shows the exported menu itself. Scroll: nothing to do.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new value for each read, which GDBus takes over. For an unknown name it has to set the
// error as well as return null.
GVariant* StatusNotifierTray::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* property, GError** error, void* data) {
  auto* self = static_cast<StatusNotifierTray*>(data);
  std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->id_.c_str());
  if (p == "Title") return g_variant_new_string(self->title_.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return self->pixmaps();
  // An empty array has no element to take its type from, so the element type is given explicitly.
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  // The four parts are icon name, icon pixmaps, title and text. The tooltip goes into the title
  // and the rest stays empty.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->tooltip_.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// com.canonical.dbusmenu

const StatusNotifierTray::MenuEntry* StatusNotifierTray::entry(int id) const {
  // Returns null for an unknown number and also for 0, the root, so callers that accept the root
  // must test for 0 themselves.
  for (const auto& e : menu_)
    if (e.id == id) return &e;
  return nullptr;
}

// Collects the properties of one entry that the host asked for. A separator has a type and no
// label; other entries have a label and leave the type out, so the host takes its default.
GVariant* StatusNotifierTray::menu_properties(const MenuEntry& e, GVariant* names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (e.item.separator) {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else if (wanted(names, "label")) {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.item.label.c_str()));
  }
  if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.item.enabled));
  if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// One node of the layout: (id, properties, children); `parent` null is the root.
GVariant* StatusNotifierTray::menu_layout(const MenuEntry* parent, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is one level deep, so an entry ends the recursion with no children, whatever depth is
  // left.
  if (parent) return g_variant_new("(i@a{sv}@av)", parent->id, menu_properties(*parent, names),
                                   g_variant_builder_end(&children));
  // A depth of 0 asks for the root alone and -1 for the whole tree. With three entries, 1 and -1
  // both give the root with three childless nodes.
  if (depth != 0)
    for (const auto& e : menu_) g_variant_builder_add(&children, "v", menu_layout(&e, depth - 1, names));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Tells the host that the root has children to show; the entries never carry this property.
  if (wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&props), g_variant_builder_end(&children));
}

// Returns whether the entry exists, not whether anything was done. Other events, separators and
// disabled entries are accepted and ignored.
bool StatusNotifierTray::menu_event(int id, const char* event) {
  const MenuEntry* e = entry(id);
  if (!e) return false;
  if (std::strcmp(event, "clicked") == 0 && !e->item.separator && e->item.enabled && callbacks_.on_menu) {
    try {
      // The handler gets the id the program gave the item, not the menu number the host uses.
      callbacks_.on_menu(e->item.id);
    } catch (const std::exception& ex) {
      VLOG_ERROR(kLog, "tray menu handler failed: {}", ex.what());
    }
  }
  return true;
}

void StatusNotifierTray::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                      GVariant* params, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<StatusNotifierTray*>(data);
  std::string_view m(method);
  // Answers the call with an error. An invocation may be answered only once, so nothing further
  // may be sent after this.
  auto unknown = [&](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    // The "@as" format hands over a reference to the list, which is released after the answer on
    // both paths.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const MenuEntry* e = parent == 0 ? nullptr : self->entry(parent);
    // A null entry means the root when parent is 0 and an unknown number otherwise, so parent is
    // tested again.
    if (parent != 0 && !e) {
      unknown(parent);
    } else {
      // The revision stays at 1 because the menu is built once, in the constructor.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", 1u, self->menu_layout(e, depth, names)));
    }
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // The array points into ids, which must therefore outlive the loop. Unknown numbers are simply
    // left out: asking for 2 and 9 in a menu of three returns only entry 2.
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    // An empty list asks for every item.
    for (const auto& e : self->menu_)
      if (n == 0 || std::find(list, list + n, e.id) != list + n)
        g_variant_builder_add(&b, "(i@a{sv})", e.id, self->menu_properties(e, names));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const MenuEntry* e = self->entry(id);
    if (!e) return unknown(id);
    GVariant* props = self->menu_properties(*e, nullptr);
    // A new variant is floating. Sinking it makes this code the owner, so that the release below
    // frees the dictionary, while the looked-up value keeps its own reference.
    g_variant_ref_sink(props);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    // Also reached for an existing entry that lacks the property, such as the label of a
    // separator.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!self->entry(id)) return unknown(id);
    // Answer first: the handler may end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->menu_event(id, event);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    // The names are copied because the handlers run after the iterator and the strings borrowed
    // through it are gone.
    std::vector<std::pair<gint32, std::string>> todo;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    size_t total = 0;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      ++total;
      if (self->entry(id))
        todo.emplace_back(id, event);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    // Fails only if there were events and none had a known number. In a menu of three, events for
    // 2 and 9 run 2 and report 9, while an event for 9 alone gets the error. An empty group gets
    // an empty list.
    if (total > 0 && todo.empty()) {
      // The builder is never finished on this path, so what it holds has to be freed here.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such menu items");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Runs after the answer for the same reason as a single event, in the order the host sent
    // them.
    for (const auto& [item, name] : todo) self->menu_event(item, name.c_str());
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    // The root is a valid target although it has no entry, so 0 is let through before the lookup.
    if (id != 0 && !self->entry(id)) return unknown(id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));  // the menu never changes
  } else if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize n = 0;
    const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < n; ++i)
      if (list[i] != 0 && !self->entry(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    // The loop above reads numbers that lie inside ids, so the release has to wait until it is
    // done.
    g_variant_unref(ids);
    // The first list, of menus that need an update, is empty because the menu doesn't change; the
    // second names the numbers that weren't found.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// The values are the same for all trays, so the data pointer is left unnamed and unused.
GVariant* StatusNotifierTray::on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* property, GError** error, void*) {
  std::string_view p(property);
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace shell::gtk
