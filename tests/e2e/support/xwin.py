#!/usr/bin/python3
"""Looks at and acts on a program's top-level X11 windows, as a window manager would.

  xwin.py state <pid>   prints JSON: [{"id", "title", "mapped", "width", "height"}] for the pid's windows
  xwin.py close <pid> <title>   sends WM_DELETE_WINDOW (the close button's request) to the pid's
                                mapped top-level window (not a dialog) with that title
  xwin.py shot <window id> <file>   writes what the window shows as a PNG file
  xwin.py keys <window id> <key>... gives the window the keyboard focus and types the keys through
                                    XTEST, each "mod+...+key" held together ("alt+o", "Return")
"""
import json
import struct
import sys
import zlib

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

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


def shot(wid, file):
    w = d.create_resource_object("window", wid)
    geo = w.get_geometry()
    image = w.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
    stride = len(data) // geo.height
    rows = bytearray()
    for y in range(geo.height):
        line = data[y * stride:(y + 1) * stride]
        rows.append(0)
        for x in range(geo.width):  # 32-bit pixels stored as B, G, R, unused
            b, g, r = line[4 * x], line[4 * x + 1], line[4 * x + 2]
            rows += bytes((r, g, b))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(file, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", geo.width, geo.height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows))))
        out.write(chunk(b"IEND", b""))


MODIFIERS = {"alt": "Alt_L", "ctrl": "Control_L", "shift": "Shift_L"}


def keys(wid, combos):
    w = d.create_resource_object("window", wid)
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    for combo in combos:
        names = [MODIFIERS.get(k, k) for k in combo.split("+")]
        codes = [d.keysym_to_keycode(XK.string_to_keysym(n)) for n in names]
        if 0 in codes:
            sys.exit("unknown key in " + combo)
        for c in codes:
            xtest.fake_input(d, X.KeyPress, c)
        for c in reversed(codes):
            xtest.fake_input(d, X.KeyRelease, c)
        d.sync()


cmd = sys.argv[1]
if cmd == "shot":
    shot(int(sys.argv[2]), sys.argv[3])
    print(json.dumps({"written": sys.argv[3]}))
    sys.exit(0)
if cmd == "keys":
    keys(int(sys.argv[2]), sys.argv[3:])
    print(json.dumps({"typed": len(sys.argv) - 3}))
    sys.exit(0)
pid = int(sys.argv[2])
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
