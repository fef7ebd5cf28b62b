#!/usr/bin/python3
"""Looks at and acts on a program's top-level X11 windows, as a window manager would.

  xwin.py state <pid>   prints JSON: [{"id", "title", "mapped", "width", "height"}] for the pid's windows
  xwin.py close <pid> <title>   sends WM_DELETE_WINDOW (the close button's request) to the pid's
                                mapped top-level window (not a dialog) with that title
"""
import json
import sys

from Xlib import X, display, protocol

d = display.Display()
root = d.screen().root
NET_WM_PID = d.intern_atom("_NET_WM_PID")
WM_PROTOCOLS = d.intern_atom("WM_PROTOCOLS")
WM_DELETE = d.intern_atom("WM_DELETE_WINDOW")
NET_WM_NAME = d.intern_atom("_NET_WM_NAME")
UTF8 = d.intern_atom("UTF8_STRING")


def windows_of(pid):
    found = []
    for w in root.query_tree().children:
        prop = w.get_full_property(NET_WM_PID, X.AnyPropertyType)
        if prop is not None and prop.value and prop.value[0] == pid:
            found.append(w)
    return found


def title(w):
    prop = w.get_full_property(NET_WM_NAME, UTF8)
    if prop is not None:
        v = prop.value
        return v.decode() if isinstance(v, bytes) else str(v)
    return w.get_wm_name() or ""


def state(pid):
    result = []
    for w in windows_of(pid):
        attrs = w.get_attributes()
        geo = w.get_geometry()
        wtype = w.get_full_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), X.AnyPropertyType)
        types = [d.get_atom_name(a) for a in wtype.value] if wtype is not None else []
        result.append({"id": w.id, "title": title(w), "mapped": attrs.map_state == X.IsViewable,
                       "width": geo.width, "height": geo.height, "types": types,
                       "transient": w.get_wm_transient_for() is not None})
    return result


cmd, pid = sys.argv[1], int(sys.argv[2])
if cmd == "state":
    print(json.dumps(state(pid)))
elif cmd == "close":
    n = 0
    for w in windows_of(pid):
        if w.get_attributes().map_state != X.IsViewable or title(w) != sys.argv[3]:
            continue
        if w.get_wm_transient_for() is not None:  # dialogs of the window, not the window itself
            continue
        ev = protocol.event.ClientMessage(window=w, client_type=WM_PROTOCOLS,
                                          data=(32, [WM_DELETE, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        n += 1
    d.flush()
    print(json.dumps({"sent": n}))
else:
    sys.exit("unknown command " + cmd)
