import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { loadSettings, updateSettings } from "../lib/settings";
import { AppRoot, SIGN_OUT_QUESTION } from "./AppRoot";
import type { AppDialogsProps } from "./AppDialogs";

// What the root last asked of the dialogs' one plug-in place.
const dialogs = vi.hoisted(() => ({ last: null as AppDialogsProps | null }));
vi.mock("./AppDialogs", () => ({
  AppDialogs: (props: AppDialogsProps) => {
    dialogs.last = props;
    return null;
  },
}));

const PROFILE = { userId: "@me:example.org", deviceId: "DEV", displayName: null, avatar: null };
const room = (id: string, spaces: string[] = []) => ({ id, name: id, spaces });
const settle = () => act(async () => {});

function answerConfirm(answer: boolean) {
  const questions: string[] = [];
  window.confirm = vi.fn((q?: string) => {
    questions.push(String(q));
    return Promise.resolve(answer) as unknown as boolean;
  });
  return questions;
}

async function start(restore: () => unknown, media?: () => object) {
  loadSettings();
  window.matchMedia = vi.fn().mockImplementation(media ?? (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })));
  const shell = installFakeShell()
    .on("restore", restore)
    .on("set_notifications_enabled", () => null)
    .on("start_dm", () => "!dm:example.org")
    .on("join_room", () => "!joined:example.org");
  render(<AppRoot />);
  await settle();
  return shell;
}

describe("AppRoot start-up", () => {
  it.each([
    ["no stored session", () => null, "Where is your account?"],
    ["a failed restore", () => { throw "store is locked"; }, "Where is your account?"],
    ["a restored session", () => PROFILE, "Welcome to Velto"],
  ])("%s", async (_name, restore, text) => {
    await start(restore);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("sends the notification switches at mount and on each change, then subscribes and restores", async () => {
    localStorage.setItem("velto.settings", '{"notificationSound":false}');
    const shell = await start(() => null);
    expect(shell.calls.map((c) => c.cmd)).toEqual(["set_notifications_enabled", "restore"]);
    expect(shell.calls[0].args).toEqual({ enabled: true, sound: false });
    for (const event of ["rooms", "spaces", "device_verified", "device_keys_mismatch", "open_link"])
      expect(shell.listenerCount(event)).toBe(1);
    act(() => updateSettings({ notifications: false }));
    act(() => updateSettings({ compact: true }));
    expect(shell.commands("set_notifications_enabled").map((c) => c.args)).toEqual([
      { enabled: true, sound: false },
      { enabled: false, sound: false },
    ]);
  });
});

describe("Matrix links", () => {
  it("asks before opening a direct chat and does nothing on Cancel", async () => {
    const shell = await start(() => PROFILE);
    const questions = answerConfirm(false);
    await act(async () => shell.emit("open_link", "matrix:u/alice:example.org"));
    expect(questions).toEqual(["Open a direct chat with @alice:example.org?"]);
    expect(shell.commands("start_dm")).toHaveLength(0);

    answerConfirm(true);
    await act(async () => shell.emit("open_link", "https://matrix.to/#/@alice:example.org"));
    expect(shell.commands("start_dm").map((c) => c.args)).toEqual([{ userId: "@alice:example.org" }]);
  });

  it("asks before joining a room that is not listed, and joins with no via servers", async () => {
    const shell = await start(() => PROFILE);
    const questions = answerConfirm(true);
    await act(async () => shell.emit("open_link", "https://matrix.to/#/%23chat:example.org?via=other.org"));
    expect(questions).toEqual(["Join #chat:example.org?"]);
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target: "#chat:example.org", via: [] }]);
  });

  it("opens a listed room without asking or joining", async () => {
    const shell = await start(() => PROFILE);
    const questions = answerConfirm(true);
    act(() => shell.emit("rooms", [room("!abc:example.org")]));
    await act(async () => shell.emit("open_link", "matrix:roomid/abc:example.org/e/ev?via=x.org"));
    expect(questions).toEqual([]);
    expect(shell.commands("join_room")).toHaveLength(0);
  });

  it("handles clicks: Matrix links here, web links in the system browser, others not at all", async () => {
    const shell = await start(() => PROFILE);
    shell.on("plugin:opener|open_url", () => null);
    answerConfirm(false);
    const links = document.createElement("div");
    links.innerHTML =
      '<a href="https://example.org/page">web</a><a href="matrix:u/bob:x">mx</a>' +
      '<a href="javascript:alert(1)">js</a><a href="https://example.org/f.txt" download>dl</a>';
    document.body.append(links);
    // Whether the page stopped the webview's own navigation; the test never navigates.
    let handled = false;
    const record = (e: Event) => {
      handled = e.defaultPrevented;
      e.preventDefault();
    };
    window.addEventListener("click", record);
    const click = (text: string) => {
      fireEvent.click([...links.querySelectorAll("a")].find((x) => x.textContent === text)!);
      return handled;
    };
    expect(click("web")).toBe(true);
    expect(click("js")).toBe(true);
    expect(click("dl")).toBe(false);
    await act(async () => void click("mx"));
    expect(shell.commands("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "https://example.org/page" }]);
    expect(window.confirm).toHaveBeenCalledWith("Open a direct chat with @bob:x?");

    // A click that a component already handled is left alone: nothing opens it again.
    const own = document.createElement("a");
    own.href = "https://example.org/handled";
    own.addEventListener("click", (e) => e.preventDefault());
    links.append(own);
    fireEvent.click(own);
    expect(shell.commands("plugin:opener|open_url")).toHaveLength(1);
    window.removeEventListener("click", record);
    links.remove();
  });
});

describe("banners", () => {
  it("hides the unverified banner while the keys mismatch banner shows", async () => {
    const shell = await start(() => PROFILE);
    act(() => shell.emit("device_verified", "unverified"));
    expect(screen.getByText(/This device isn't verified/)).toBeTruthy();
    act(() => shell.emit("device_keys_mismatch", null));
    expect(screen.getByText(/encryption keys don't match/)).toBeTruthy();
    expect(screen.queryByText(/This device isn't verified/)).toBeNull();
  });

  it("stays closed once closed", async () => {
    const shell = await start(() => PROFILE);
    act(() => shell.emit("device_verified", "unverified"));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    act(() => shell.emit("device_verified", "verified"));
    act(() => shell.emit("device_verified", "unverified"));
    expect(screen.queryByText(/This device isn't verified/)).toBeNull();
  });

  it("signs out for a fresh device after asking, and removes the account's drafts", async () => {
    const shell = await start(() => PROFILE);
    shell.on("logout", () => null);
    localStorage.setItem("velto.draft.!abc:example.org", "unsent secret");
    localStorage.setItem("velto.server", "example.org");
    act(() => shell.emit("device_keys_mismatch", null));

    answerConfirm(false);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out and sign in again" })));
    expect(shell.commands("logout")).toHaveLength(0);

    const questions = answerConfirm(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out and sign in again" })));
    expect(questions).toEqual([SIGN_OUT_QUESTION]);
    expect(shell.commands("logout")).toHaveLength(1);
    expect(screen.getByText("Where is your account?")).toBeTruthy();
    expect(localStorage.getItem("velto.draft.!abc:example.org")).toBeNull();
    expect(localStorage.getItem("velto.server")).toBe("example.org");
  });
});

describe("dialogs of the main layout", () => {
  it("the banners' second buttons open the settings on their tab", async () => {
    vi.useFakeTimers();
    try {
      const shell = await start(() => PROFILE);
      shell.on("check_update", () => ({ current: "0.5.5", latest: "0.6.0", available: true, source: "github", notes: "", page: "", asset: null, size: null }));
      act(() => shell.emit("device_verified", "unverified"));
      await act(async () => vi.advanceTimersByTime(4000));
      expect(dialogs.last).toMatchObject({ settings: null, search: false });

      fireEvent.click(screen.getByRole("button", { name: "Use recovery key" }));
      expect(dialogs.last?.settings).toBe("security");
      act(() => dialogs.last?.onCloseSettings());
      expect(dialogs.last?.settings).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "Details" }));
      expect(dialogs.last?.settings).toBe("updates");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["Ctrl+K", { key: "k", ctrlKey: true }, true],
    ["Ctrl+Shift+K", { key: "K", ctrlKey: true, shiftKey: true }, true],
    ["Cmd+K", { key: "k", metaKey: true }, true],
    ["K alone", { key: "k" }, false],
    ["Ctrl+L", { key: "l", ctrlKey: true }, false],
  ])("%s anywhere in the page opens the search: %s", async (_name, keys, opens) => {
    await start(() => PROFILE);
    const event = new KeyboardEvent("keydown", { ...keys, bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(event));
    expect(dialogs.last?.search).toBe(opens);
    expect(event.defaultPrevented).toBe(opens);
    if (opens) {
      act(() => dialogs.last?.onCloseSearch());
      expect(dialogs.last?.search).toBe(false);
    }
  });
});

describe("update check", () => {
  const info = (over: object) => ({
    current: "0.5.5",
    latest: "0.6.0",
    available: true,
    source: "github",
    notes: "",
    page: "https://example.org/releases/0.6.0",
    asset: "https://example.org/velto-0.6.0.tar.gz",
    size: 1536,
    ...over,
  });

  async function startWithTimers(settings: string, answer: object) {
    vi.useFakeTimers();
    localStorage.setItem("velto.settings", settings);
    const shell = await start(() => PROFILE);
    shell.on("check_update", () => answer);
    shell.on("install_update", () => null);
    shell.on("plugin:opener|open_url", () => null);
    return shell;
  }

  it("checks once, 4 seconds after start, with the source set at that moment, and offers the update", async () => {
    try {
      const shell = await startWithTimers('{"updateSource":"gitea"}', info({}));
      await act(async () => vi.advanceTimersByTime(3999));
      expect(shell.commands("check_update")).toHaveLength(0);
      act(() => updateSettings({ updateSource: "github", autoUpdateCheck: false }));
      await act(async () => vi.advanceTimersByTime(1));
      expect(shell.commands("check_update").map((c) => c.args)).toEqual([{ source: "github" }]);
      expect(screen.getByText("Velto 0.6.0 is available.")).toBeTruthy();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update now" })));
      expect(shell.commands("install_update").map((c) => c.args)).toEqual([{ url: "https://example.org/velto-0.6.0.tar.gz" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("opens the release page when the release has no installer", async () => {
    try {
      const shell = await startWithTimers("{}", info({ asset: null }));
      await act(async () => vi.advanceTimersByTime(4000));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update now" })));
      expect(shell.commands("install_update")).toHaveLength(0);
      expect(shell.commands("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "https://example.org/releases/0.6.0" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not check when the setting is off at start", async () => {
    try {
      const shell = await startWithTimers('{"autoUpdateCheck":false}', info({}));
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(shell.commands("check_update")).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("theme at the root", () => {
  it("follows the settings and, for the system theme, the operating system's scheme", async () => {
    const listeners: ((e: { matches: boolean }) => void)[] = [];
    let systemDark = false;
    const media = () => ({
      get matches() {
        return systemDark;
      },
      addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn),
      removeEventListener() {},
    });
    await start(() => null, media);
    const classes = () => document.documentElement.className;
    expect(classes()).toBe("");
    act(() => updateSettings({ theme: "light", pureBlack: true }));
    expect(classes()).toBe("");
    act(() => updateSettings({ theme: "dark" }));
    expect(classes()).toBe("dark black");
    act(() => updateSettings({ theme: "system", pureBlack: false }));
    expect(classes()).toBe("");
    systemDark = true;
    act(() => listeners.forEach((fn) => fn({ matches: true })));
    expect(classes()).toBe("dark");
  });
});
