#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu exported over dbusmenu.
//
// The item owns org.kde.StatusNotifierItem-<pid>-<n>, exports /StatusNotifierItem and /MenuBar and
// registers with org.kde.StatusNotifierWatcher whenever a watcher appears. The host's Activate is
// reported as a left-button click released, SecondaryActivate as a middle-button one; the host
// shows the exported menu itself (on the right button, or on every click when the item is a menu).
//
// Main thread only: every D-Bus callback runs on the thread-default main context of the thread
// that built the item. available() may be read from any thread.
#include "shell/shell.hpp"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace shell::gtk {

class StatusNotifierTray {
 public:
  struct Callbacks {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent& event)> on_icon_event;
    // Called when available() changes.
    std::function<void(bool available)> on_availability;
  };

  // Exports the item on `bus` (kept referenced) and starts looking for a watcher. `title` is the
  // item's title (the program's name). Throws Error when the objects cannot be exported.
  StatusNotifierTray(GDBusConnection* bus, const TraySpec& spec, std::string title, Callbacks callbacks);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  // True while a watcher has accepted the item and a host is registered with it.
  bool available() const { return available_.load(); }
  // The bus name the item registers with the watcher.
  const std::string& bus_name() const { return bus_name_; }

  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

 private:
  struct MenuEntry {
    int id;  // dbusmenu id; the root is 0
    TrayMenuItem item;
  };
  struct Pixmap {
    int width;
    int height;
    std::string argb;  // ARGB32, network byte order
  };

  static void on_item_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_item_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                    const char* property, GError** error, void* self);
  static void on_menu_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_menu_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                    const char* property, GError** error, void* self);

  void name_settled();
  void watcher_appeared();
  void watcher_vanished();
  void register_with_watcher();
  void registered(bool ok);
  void host_state(bool registered);
  void set_available(bool value);

  GVariant* pixmaps() const;
  GVariant* menu_properties(const MenuEntry& entry, GVariant* names) const;
  GVariant* menu_layout(const MenuEntry* parent, int depth, GVariant* names) const;
  const MenuEntry* entry(int id) const;
  bool menu_event(int id, const char* event);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  std::string id_;
  std::string title_;
  std::string tooltip_;
  bool item_is_menu_ = false;
  std::vector<MenuEntry> menu_;
  std::vector<Pixmap> icon_;
  Callbacks callbacks_;

  std::string bus_name_;
  unsigned owner_id_ = 0;
  unsigned watch_id_ = 0;
  unsigned item_reg_ = 0;
  unsigned menu_reg_ = 0;
  unsigned host_signal_ = 0;
  bool name_settled_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  unsigned generation_ = 0;  // bumped when the watcher goes away; stale answers are dropped
  std::atomic<bool> available_{false};
};

}  // namespace shell::gtk
