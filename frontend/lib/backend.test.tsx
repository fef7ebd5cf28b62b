import { describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { useEffect } from "react";
import { toast } from "sonner";
import { installFakeShell } from "../test/fakeShell";
import { BackendApi, errorText, media_url, onRooms, onTimeline, subscription, toastOnFailure } from "./backend";

describe("media_url", () => {
  it.each([
    ["no size, no type", [undefined, undefined], "media://localhost/0123456789abcdef"],
    ["size only", [96, undefined], "media://localhost/0123456789abcdef?s=96"],
    ["type only", [undefined, "audio/ogg"], "media://localhost/0123456789abcdef?m=audio%2Fogg"],
    ["size before type", [720, "image/png"], "media://localhost/0123456789abcdef?s=720&m=image%2Fpng"],
    ["size 0 is no size", [0, "video/mp4"], "media://localhost/0123456789abcdef?m=video%2Fmp4"],
    ["empty type is no type", [320, ""], "media://localhost/0123456789abcdef?s=320"],
    ["null both", [null, null], "media://localhost/0123456789abcdef"],
    ["form-encoded parameters", [undefined, "image/svg+xml; q=1"], "media://localhost/0123456789abcdef?m=image%2Fsvg%2Bxml%3B+q%3D1"],
  ] as const)("%s", (_name, [size, mime], expected) => {
    installFakeShell();
    expect(media_url("0123456789abcdef", size, mime)).toBe(expected);
  });
});

describe("errorText", () => {
  it.each([
    ["a string is shown unchanged", "not signed in", "not signed in"],
    ["an Error gives its message", new Error("Location is turned off"), "Location is turned off"],
    ["any other value gives its JSON", { code: 5 }, '{"code":5}'],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe("BackendApi", () => {
  it("has one method per command", () => {
    expect(Object.keys(BackendApi)).toHaveLength(73);
  });

  // [call, command, argument object (keys in order)]
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["redact without reason", () => BackendApi.redact("!r:x", "$e"), "redact", { viewId: "!r:x", eventId: "$e", reason: null }],
    ["redact with empty reason", () => BackendApi.redact("!r:x", "$e", ""), "redact", { viewId: "!r:x", eventId: "$e", reason: "" }],
    ["kick with cancelled prompt", () => BackendApi.kick("!r:x", "@u:x", null), "kick", { roomId: "!r:x", userId: "@u:x", reason: null }],
    ["ban with reason", () => BackendApi.ban("!r:x", "@u:x", "spam"), "ban", { roomId: "!r:x", userId: "@u:x", reason: "spam" }],
    ["search everywhere", () => BackendApi.search("hello"), "search", { query: "hello", roomId: null }],
    ["paginate defaults backwards", () => BackendApi.paginate("!r:x"), "paginate", { viewId: "!r:x", forwards: false }],
    ["join defaults to no servers", () => BackendApi.join("#a:x"), "join_room", { target: "#a:x", via: [] }],
    ["edit defaults caption", () => BackendApi.edit("v", "$e", { body: "x" }), "edit_message", { viewId: "v", eventId: "$e", message: { body: "x" }, caption: false }],
    ["send", () => BackendApi.send("v", { body: "hi" }), "send_message", { viewId: "v", message: { body: "hi" } }],
    ["openView without target", () => BackendApi.openView("v", "!r:x", "live"), "open_view", { viewId: "v", roomId: "!r:x", kind: "live", target: null }],
    ["markRead", () => BackendApi.markRead("v", true), "mark_read", { viewId: "v", private: true }],
    ["sendFiles", () => BackendApi.sendFiles("v", []), "send_files", { viewId: "v", files: [], caption: null, replyTo: null }],
    ["sendLocation", () => BackendApi.sendLocation("v", 1, 2), "send_location", { viewId: "v", lat: 1, lon: 2, accuracy: null, description: null }],
    ["updateLiveLocation keeps 0", () => BackendApi.updateLiveLocation("!r:x", 1, 2, 0), "update_live_location", { roomId: "!r:x", lat: 1, lon: 2, accuracy: 0 }],
    ["createRoom", () => BackendApi.createRoom({ name: "n", public: false, encrypted: true }), "create_room", { name: "n", topic: null, public: false, alias: null, encrypted: true, parent: null }],
    ["publicRooms", () => BackendApi.publicRooms(), "public_rooms", { server: null, query: null }],
    ["deleteDevices", () => BackendApi.deleteDevices(["D"]), "delete_devices", { deviceIds: ["D"], password: null }],
    ["enableRecovery", () => BackendApi.enableRecovery(), "enable_recovery", { passphrase: null }],
    ["setNotificationMode default", () => BackendApi.setNotificationMode("!r:x", null), "set_notification_mode", { roomId: "!r:x", mode: null }],
    ["leave", () => BackendApi.leave("!r:x"), "leave_room", { roomId: "!r:x" }],
    ["forget", () => BackendApi.forget("!r:x"), "forget_room", { roomId: "!r:x" }],
    ["security", () => BackendApi.security(), "security_state", {}],
    ["loginOAuth", () => BackendApi.loginOAuth("example.org"), "login_oauth", { server: "example.org" }],
    ["loginPassword", () => BackendApi.loginPassword("s", " u", " p "), "login_password", { server: "s", user: " u", password: " p " }],
    ["restore", () => BackendApi.restore(), "restore", {}],
  ];
  it.each(cases)("%s", async (_name, call, cmd, args) => {
    const shell = installFakeShell().on(cmd, () => null);
    await call();
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].cmd).toBe(cmd);
    expect(shell.calls[0].args).toStrictEqual(args);
    expect(Object.keys(shell.calls[0].args)).toEqual(Object.keys(args));
  });

  it("passes a failure through unchanged", async () => {
    installFakeShell().on("leave_room", () => {
      throw "Unknown room";
    });
    await expect(BackendApi.leave("!r:x")).rejects.toBe("Unknown room");
  });
});

describe("toastOnFailure", () => {
  it("shows the failure's text and nothing on success", async () => {
    const spy = vi.spyOn(toast, "error").mockImplementation(() => 0);
    toastOnFailure(Promise.resolve(null));
    toastOnFailure(Promise.reject("server unreachable"));
    await new Promise((r) => setTimeout(r, 0));
    expect(spy.mock.calls).toEqual([["server unreachable"]]);
    spy.mockRestore();
  });
});

describe("event subscriptions", () => {
  function Listener({ onEvent }: { onEvent: (rooms: unknown) => void }) {
    useEffect(() => subscription(() => onRooms(onEvent)), [onEvent]);
    return null;
  }

  it("delivers payloads while mounted and releases the listener on unmount", async () => {
    const shell = installFakeShell();
    const seen: unknown[] = [];
    const view = render(<Listener onEvent={(p) => seen.push(p)} />);
    await act(async () => {});
    shell.emit("rooms", [{ id: "!a:x" }]);
    expect(seen).toEqual([[{ id: "!a:x" }]]);
    view.unmount();
    expect(shell.listenerCount("rooms")).toBe(0);
    shell.emit("rooms", []);
    expect(seen).toHaveLength(1);
  });

  it("leaves no listener behind when unmounted before registration settled", async () => {
    const shell = installFakeShell();
    let open!: () => void;
    shell.listenGate = new Promise((r) => (open = r));
    const view = render(<Listener onEvent={() => {}} />);
    view.unmount();
    await act(async () => open());
    await act(async () => {});
    expect(shell.listenerCount("rooms")).toBe(0);
  });

  it("unpacks the timeline payload into view id and items", async () => {
    const shell = installFakeShell();
    const got: unknown[] = [];
    const off = await onTimeline((viewId, items) => got.push([viewId, items]));
    shell.emit("timeline", { viewId: "!r:x", items: [{ kind: "start", id: "s" }] });
    off();
    expect(got).toEqual([["!r:x", [{ kind: "start", id: "s" }]]]);
  });
});
