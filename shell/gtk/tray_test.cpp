// The tray item against a watcher on a private session bus, driven the way a tray host drives it:
// registration, the item's properties, the dbusmenu layout and events, and activation.
#include "shell/gtk/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using shell::TrayIconEvent;
using shell::TrayMenuItem;
using shell::TraySpec;
using shell::gtk::StatusNotifierTray;

// Runs the main context until pred holds; false after the timeout.
bool spin_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  // A steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the clock, so one that already holds succeeds even with a timeout of 0.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration must not block, or a quiet context would keep the deadline from being checked.
    // The 1 ms sleep avoids a busy loop when nothing is pending.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// The condition never holds, so this dispatches events for the whole time. It gives something
// unwanted the chance to happen before a test asserts that it did not.
void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

// Opens a private connection, not the process-wide shared one, so the item, the host and the
// watcher each get their own unique bus name. The caller owns the result, which is null after a
// recorded failure.
GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) ADD_FAILURE() << "cannot connect to the test bus: " << error->message;
  if (error) g_error_free(error);
  return c;
}

// A call answered while the main context keeps running (the item answers on this thread too).
struct Reply {
  GVariant* value = nullptr;  // owned
  std::string error;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

// A synchronous call would deadlock until its timeout, because the object being called answers
// from the main context of this same thread. So the call is started asynchronously and the context
// is run until the reply arrives. A floating args is consumed.
std::unique_ptr<Reply> call(GDBusConnection* c, const std::string& service, const char* path, const char* iface,
                            const char* method, GVariant* args) {
  // The callback writes into this stack object, so it has to run before the function returns. The
  // call's own limit of 5000 ms is shorter than the 10000 ms wait, so a silent peer ends as an
  // error reply first.
  struct State {
    bool done = false;
    std::unique_ptr<Reply> reply = std::make_unique<Reply>();
  } state;
  g_dbus_connection_call(
      c, service.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        // Either value or error is filled: a D-Bus error leaves value null and its message in
        // error, and a success leaves error empty. Tests compare error with "" to check that a
        // call was accepted.
        s->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          s->reply->error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; }, 10000));
  return std::move(state.reply);
}

GVariant* property(GDBusConnection* c, const std::string& service, const char* path, const char* iface,
                   const char* name) {
  auto r = call(c, service, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  EXPECT_TRUE(r->value) << name << ": " << r->error;
  if (!r->value) return nullptr;
  GVariant* v = nullptr;
  // Get wraps the property in a variant inside a tuple; "(v)" strips both layers and yields a new
  // reference, independent of the reply freed on return.
  g_variant_get(r->value, "(v)", &v);
  return v;  // caller unrefs
}

// Gives a property as text that can be compared directly. A failed read becomes "<missing>", so
// the comparison reports a mismatch and nothing dereferences null.
std::string string_property(GDBusConnection* c, const std::string& service, const char* path, const char* iface,
                            const char* name) {
  GVariant* v = property(c, service, path, iface, name);
  if (!v) return "<missing>";
  std::string s;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    s = g_variant_get_string(v, nullptr);
  } else {
    // Types are printed where the text alone would be ambiguous, so an unsigned 3 reads "uint32 3"
    // and cannot be mistaken for a signed one.
    gchar* printed = g_variant_print(v, TRUE);  // newly allocated
    s = printed;
    g_free(printed);
  }
  g_variant_unref(v);
  return s;
}

// The session's tray host stand-in: org.kde.StatusNotifierWatcher, recording registrations the
// way the e2e watcher does (a bus name means the item sits at /StatusNotifierItem).
class Watcher {
 public:
  // The first two set the value of IsStatusNotifierHostRegistered; no_property leaves it out of
  // the interface, so reading it fails with an error.
  enum class Host { registered, unregistered, no_property };
  struct Registration {
    std::string service, path, sender;
  };

  // Returns only once the bus name is owned, running the main context meanwhile. A tray that is
  // already waiting may therefore see the watcher during construction.
  Watcher(const std::string& address, Host host) : host_(host) {
    std::string xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>)xml";
    if (host != Host::no_property) xml += R"(<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>)";
    xml += R"xml(<property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
      <signal name="StatusNotifierHostUnregistered"/>
    </interface></node>)xml";
    conn_ = connect(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    // The object is exported before the name is requested, so a client that reacts to the name
    // finds the object ready.
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<Watcher*>(d)->owned_ = true; }, nullptr, this,
        nullptr);
    EXPECT_TRUE(spin_until([this] { return owned_; })) << "the watcher did not get its name";
  }
  // Giving up the name first is what tells the item that its watcher has gone. The connection
  // belongs to this object alone, so it can be closed outright.
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // The new state is stored before the signal goes out, so a client that answers the signal by
  // reading the property gets the matching value.
  void set_host(bool registered) {
    host_ = registered ? Host::registered : Host::unregistered;
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
  }

  std::vector<Registration> registrations;
  // Counts reads of the host property, which lets a test know that the item has asked before it
  // checks how the item reacted.
  int host_queries = 0;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer d) {
    auto* self = static_cast<Watcher*>(d);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::string a = arg;
      // An argument such as "/Some/Path" is an object path, so the service is taken to be the
      // sender's unique name. Anything else is taken as a bus name with the default path.
      if (a.rfind('/', 0) == 0)
        self->registrations.push_back({sender, a, sender});
      else
        self->registrations.push_back({a, "/StatusNotifierItem", sender});
    }
    // Every method is answered, including the host registration that is otherwise ignored, so no
    // caller is left waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                          gpointer d) {
    auto* self = static_cast<Watcher*>(d);
    std::string_view p(prop);
    if (p == "IsStatusNotifierHostRegistered") {
      ++self->host_queries;
      return g_variant_new_boolean(self->host_ == Host::registered);
    }
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  Host host_;
  GDBusConnection* conn_ = nullptr;
  unsigned reg_ = 0;
  unsigned owner_ = 0;
  bool owned_ = false;
};

// A 2x1 PNG: opaque red, then half-transparent blue.
std::string test_png() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // GdkPixbuf stores pixels as R, G, B, A. With a single row, any padding at the end of a row does
  // not matter to the copy.
  const guchar pixels[8] = {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80};
  std::copy(pixels, pixels + 8, px);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  // PNG data contains zero bytes, so the string is built from the length and not from a
  // terminator.
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// The menu tests rely on this order: entries are numbered from 1 and the separator takes a number
// too, so "open" is 1, the separator 2 and "quit" 3.
TraySpec velto_spec() {
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Velto";
  spec.menu = {TrayMenuItem::item("open", "Open Velto"), TrayMenuItem::separator_item(),
               TrayMenuItem::item("quit", "Quit Velto")};
  spec.menu_on_left_click = false;
  return spec;
}

// Each test gets its own bus daemon with separate connections for the item and the host; the
// watcher opens a third. All are served by one thread, so tests must wait through spin_until or
// call() and never block.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus_);
    address_ = g_test_dbus_get_bus_address(dbus_);
    item_conn_ = connect(address_);
    host_ = connect(address_);
    ASSERT_TRUE(item_conn_ && host_);
  }
  // The tray goes before the connection it is exported on, and every connection is closed before
  // the daemon stops.
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    for (auto* c : {item_conn_, host_})
      if (c) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
    g_test_dbus_down(dbus_);
    g_object_unref(dbus_);
  }

  // The callbacks only append to the fixture's vectors, so tests can check the order and number of
  // reports as well as their content.
  void make_tray(TraySpec spec) {
    StatusNotifierTray::Callbacks cb;
    cb.on_menu = [this](const std::string& id) { menu_events_.push_back(id); };
    cb.on_icon_event = [this](const TrayIconEvent& e) { icon_events_.push_back(e); };
    cb.on_availability = [this](bool a) { availability_.push_back(a); };
    tray_ = std::make_unique<StatusNotifierTray>(item_conn_, spec, "Velto", std::move(cb));
  }

  // A tray registered with a watcher that has a host.
  void registered_tray() {
    watcher_ = std::make_unique<Watcher>(address_, Watcher::Host::registered);
    auto spec = velto_spec();
    spec.icon_png = test_png();
    make_tray(spec);
    ASSERT_TRUE(spin_until([this] { return tray_->available(); })) << "the tray never became available";
  }

  std::unique_ptr<Reply> menu_call(const char* method, GVariant* args) {
    return call(host_, tray_->bus_name(), StatusNotifierTray::kMenuPath, "com.canonical.dbusmenu", method, args);
  }
  std::unique_ptr<Reply> item_call(const char* method, GVariant* args) {
    return call(host_, tray_->bus_name(), StatusNotifierTray::kItemPath, "org.kde.StatusNotifierItem", method, args);
  }
  // The arguments are the entry's id, the event name, event data and a timestamp; the last two are
  // plain zeros here.
  std::unique_ptr<Reply> click(int id, const char* event = "clicked") {
    return menu_call("Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  }

  GTestDBus* dbus_ = nullptr;
  std::string address_;
  GDBusConnection* item_conn_ = nullptr;
  GDBusConnection* host_ = nullptr;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<StatusNotifierTray> tray_;
  std::vector<std::string> menu_events_;
  std::vector<TrayIconEvent> icon_events_;
  std::vector<bool> availability_;
};

TEST_F(TrayTest, RegistersUnderItsBusNameAndDescribesItself) {
  registered_tray();
  ASSERT_EQ(watcher_->registrations.size(), 1u);
  const auto& reg = watcher_->registrations[0];
  EXPECT_TRUE(std::regex_match(reg.service, std::regex("org\\.kde\\.StatusNotifierItem-" +
                                                       std::to_string(getpid()) + "-[0-9]+")))
      << reg.service;
  EXPECT_EQ(reg.service, tray_->bus_name());
  // The registration must come over the connection handed to the constructor, not over one the
  // tray opened itself.
  EXPECT_EQ(reg.sender, g_dbus_connection_get_unique_name(item_conn_));
  // Exactly one report is expected: becoming available must not be announced twice.
  EXPECT_EQ(availability_, std::vector<bool>{true});

  const char* sni = "org.kde.StatusNotifierItem";
  const std::string svc = reg.service;
  const char* path = reg.path.c_str();
  EXPECT_EQ(string_property(host_, svc, path, sni, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(host_, svc, path, sni, "Id"), "main");
  EXPECT_EQ(string_property(host_, svc, path, sni, "Title"), "Velto");
  EXPECT_EQ(string_property(host_, svc, path, sni, "Status"), "Active");
  EXPECT_EQ(string_property(host_, svc, path, sni, "Menu"), "/MenuBar");
  EXPECT_EQ(string_property(host_, svc, path, sni, "ItemIsMenu"), "false");
  // The fields are icon name, icon pixmaps, title and text. The spec's tooltip is expected as the
  // title, with the rest empty.
  EXPECT_EQ(string_property(host_, svc, path, sni, "ToolTip"), "('', @a(iiay) [], 'Velto', '')");

  GVariant* icon = property(host_, svc, path, sni, "IconPixmap");
  ASSERT_TRUE(icon);
  ASSERT_EQ(g_variant_n_children(icon), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the byte array as a new reference, so bytes is released separately from icon.
  g_variant_get_child(icon, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // data points into bytes and is valid only until that is released. Alpha moves to the front:
  // half-transparent blue, stored as 00 00 ff 80 in the pixbuf, is expected as 80 00 00 ff.
  auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // ARGB, network byte order.
  EXPECT_EQ(std::vector<guchar>(data, data + n), (std::vector<guchar>{0xff, 0xff, 0, 0, 0x80, 0, 0, 0xff}));
  g_variant_unref(bytes);
  g_variant_unref(icon);

  const char* dm = "com.canonical.dbusmenu";
  EXPECT_EQ(string_property(host_, svc, "/MenuBar", dm, "Version"), "uint32 3");
  EXPECT_EQ(string_property(host_, svc, "/MenuBar", dm, "Status"), "normal");
  EXPECT_EQ(string_property(host_, svc, "/MenuBar", dm, "TextDirection"), "ltr");
}

TEST_F(TrayTest, MenuLayoutAndEventsReachTheMenuHandler) {
  registered_tray();
  // Asks for the children of the root (0) at unlimited depth (-1); the empty name list requests
  // every property.
  auto layout = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout->value) << layout->error;
  gchar* text = g_variant_print(layout->value, FALSE);
  // The leading 1 is the layout revision. Each node is an id, its properties and its children, and
  // the children are wrapped in variants. The separator has a type in place of a label.
  EXPECT_STREQ(text,
               "(1, (0, {'children-display': <'submenu'>}, "
               "[<(1, {'label': <'Open Velto'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
               "<(2, {'type': <'separator'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
               "<(3, {'label': <'Quit Velto'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
  g_free(text);

  const gchar* only_label[] = {"label"};
  // An empty id list asks for all entries. Entry 2 has no label, yet it is still listed, with an
  // empty property set.
  auto props = menu_call("GetGroupProperties",
                         g_variant_new("(@ai@as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                       g_variant_new_strv(only_label, 1)));
  ASSERT_TRUE(props->value) << props->error;
  text = g_variant_print(props->value, FALSE);
  EXPECT_STREQ(text, "([(1, {'label': <'Open Velto'>}), (2, {}), (3, {'label': <'Quit Velto'>})],)");
  g_free(text);
  auto label = menu_call("GetProperty", g_variant_new("(is)", 3, "label"));
  ASSERT_TRUE(label->value) << label->error;
  text = g_variant_print(label->value, FALSE);
  EXPECT_STREQ(text, "(<'Quit Velto'>,)");
  g_free(text);

  // Only "clicked" on an item selects it; a separator, other events and unknown ids do nothing.
  EXPECT_EQ(click(3)->error, "");
  EXPECT_EQ(click(1)->error, "");
  EXPECT_EQ(click(2)->error, "");
  EXPECT_EQ(click(1, "hovered")->error, "");
  EXPECT_NE(click(42)->error, "");
  // Entry 3 was clicked before entry 1, so the order shows that each number leads to its own item
  // id. The separator and the "hovered" event were answered without an error but left no trace.
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"quit", "open"}));

  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The unknown id comes first on purpose: it must not stop the valid click after it from being
  // delivered.
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  auto group = menu_call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(group->value) << group->error;
  text = g_variant_print(group->value, FALSE);
  // The reply lists just the ids that were not found, so the call itself succeeds although one
  // event could not be delivered.
  EXPECT_STREQ(text, "([42],)");
  g_free(text);
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"quit", "open", "open"}));
}

TEST_F(TrayTest, ActivateIsALeftClickReleasedAndTheContextMenuIsTheHosts) {
  registered_tray();
  EXPECT_EQ(item_call("Activate", g_variant_new("(ii)", 10, 20))->error, "");
  EXPECT_EQ(item_call("SecondaryActivate", g_variant_new("(ii)", 3, 4))->error, "");
  EXPECT_EQ(item_call("ContextMenu", g_variant_new("(ii)", 5, 6))->error, "");
  EXPECT_EQ(item_call("Scroll", g_variant_new("(is)", 1, "vertical"))->error, "");
  // Four calls, two reports: ContextMenu and Scroll are accepted without an error but do not reach
  // the callback.
  ASSERT_EQ(icon_events_.size(), 2u);
  const auto& left = icon_events_[0];
  EXPECT_EQ(left.kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(left.button, shell::MouseButton::left);
  EXPECT_EQ(left.state, shell::ButtonState::up);
  EXPECT_EQ(left.x, 10);
  EXPECT_EQ(left.y, 20);
  EXPECT_EQ(left.tray_id, "main");
  EXPECT_EQ(icon_events_[1].button, shell::MouseButton::middle);
  EXPECT_EQ(icon_events_[1].state, shell::ButtonState::up);
  EXPECT_TRUE(menu_events_.empty());
}

TEST_F(TrayTest, FollowsTheWatcherAsItComesAndGoes) {
  auto spec = velto_spec();
  // Bytes that cannot be decoded must not make the constructor throw; the icon list is checked
  // further down.
  spec.icon_png = "not an image";
  make_tray(spec);
  // Once the item owns its name it is reachable, but nobody shows it yet.
  ASSERT_TRUE(spin_until([&] {
    // The name is acquired asynchronously, so the bus is asked repeatedly until it has an owner.
    // This runs a nested wait inside the outer one, which also lets the item make progress.
    auto r = call(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  g_variant_new("(s)", tray_->bus_name().c_str()));
    gboolean owned = FALSE;
    if (r->value) g_variant_get(r->value, "(b)", &owned);
    return owned == TRUE;
  }));
  EXPECT_FALSE(tray_->available());
  GVariant* icon = property(host_, tray_->bus_name(), StatusNotifierTray::kItemPath, "org.kde.StatusNotifierItem",
                            "IconPixmap");
  ASSERT_TRUE(icon);
  EXPECT_EQ(g_variant_n_children(icon), 0u);  // an unreadable image means no icon, not no tray
  g_variant_unref(icon);

  // The second round shows that the same tray registers again with a new watcher. Each Watcher
  // starts with an empty list, so a size of 1 means one registration per appearance.
  for (int round = 0; round < 2; ++round) {
    watcher_ = std::make_unique<Watcher>(address_, Watcher::Host::registered);
    ASSERT_TRUE(spin_until([&] { return tray_->available(); })) << "round " << round;
    ASSERT_EQ(watcher_->registrations.size(), 1u);
    EXPECT_EQ(watcher_->registrations[0].service, tray_->bus_name());
    watcher_.reset();
    ASSERT_TRUE(spin_until([&] { return !tray_->available(); })) << "round " << round;
  }
  // The whole history is compared, so a duplicate or missing report fails even though the waits
  // above passed.
  EXPECT_EQ(availability_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(TrayTest, AvailableOnlyWhileTheWatcherHasAHost) {
  struct Case {
    Watcher::Host host;
    bool available;
  };
  // A watcher without the property still counts as having a host, so the item is expected to
  // become available there.
  for (auto [host, expected] : {Case{Watcher::Host::registered, true}, Case{Watcher::Host::unregistered, false},
                                Case{Watcher::Host::no_property, true}}) {
    // The trace shows the enum's number: 0 is registered, 1 is unregistered and 2 is no_property.
    SCOPED_TRACE(static_cast<int>(host));
    // The old tray goes before the list is cleared, so nothing it reports can be counted in the
    // next case.
    tray_.reset();
    availability_.clear();
    watcher_ = std::make_unique<Watcher>(address_, host);
    make_tray(velto_spec());
    ASSERT_TRUE(spin_until([&] { return !watcher_->registrations.empty(); }));
    if (expected) {
      EXPECT_TRUE(spin_until([&] { return tray_->available(); }));
    } else {
      // Waiting for the query first makes the negative check meaningful; the 50 ms after it leave
      // time for the answer to reach the item.
      ASSERT_TRUE(spin_until([&] { return watcher_->host_queries > 0; }));
      spin_for(50);
      EXPECT_FALSE(tray_->available());
      EXPECT_TRUE(availability_.empty());
      // A host arriving later makes the tray usable.
      watcher_->set_host(true);
      EXPECT_TRUE(spin_until([&] { return tray_->available(); }));
    }
    if (host == Watcher::Host::registered) {
      watcher_->set_host(false);
      EXPECT_TRUE(spin_until([&] { return !tray_->available(); }));
    }
    // The assignment at the top of the loop builds the new watcher before it destroys the old one.
    // Without this reset the old one would still own the bus name and the new one would wait for
    // it in vain.
    watcher_.reset();
  }
}

}  // namespace
