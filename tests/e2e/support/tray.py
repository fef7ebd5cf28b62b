#!/usr/bin/python3
"""Talks to a registered StatusNotifierItem and its dbusmenu, as a tray host would.

  tray.py menu <service> <item-path>           prints JSON {"id", "title", "menu": [{"id", "label", "type"}]}
  tray.py click <service> <item-path> <label>  sends the "clicked" event to the menu item with that label
"""
import json
import sys
import time

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def prop(service, path, iface, name):
    v = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)),
                      GLib.VariantType.new("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack()[0]


def menu_items(service, item_path):
    menu_path = prop(service, item_path, "org.kde.StatusNotifierItem", "Menu")
    layout = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
    _revision, (_root_id, _root_props, children) = layout
    items = []
    for child in children:
        cid, props, _sub = child
        items.append({"id": cid, "label": props.get("label", ""), "type": props.get("type", "standard"),
                      "enabled": props.get("enabled", True)})
    return menu_path, items


cmd, service, item_path = sys.argv[1], sys.argv[2], sys.argv[3]
if cmd == "menu":
    _path, items = menu_items(service, item_path)
    out = {"id": prop(service, item_path, "org.kde.StatusNotifierItem", "Id"),
           "title": prop(service, item_path, "org.kde.StatusNotifierItem", "Title"), "menu": items}
    print(json.dumps(out))
elif cmd == "click":
    label = sys.argv[4]
    menu_path, items = menu_items(service, item_path)
    match = [i for i in items if i["label"] == label]
    if not match:
        sys.exit("no menu item labelled " + label)
    try:
        bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (match[0]["id"], "clicked", GLib.Variant("i", 0), int(time.time()))),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        answered = True
    except GLib.Error:
        answered = False  # a "quit" may end the program before it answers
    print(json.dumps({"clicked": match[0]["id"], "answered": answered}))
else:
    sys.exit("unknown command " + cmd)
