import { describe, expect, it, vi } from "vitest";
import { DEFAULT_SETTINGS, getSettings, loadSettings, parseSettings, SETTINGS_KEY, updateSettings } from "./settings";
import { applyTheme, isDarkTheme } from "./theme";
import { DraftStore } from "./drafts";

describe("settings record", () => {
  it.each([
    ["nothing stored", null, DEFAULT_SETTINGS],
    ["only the theme", '{"theme":"dark"}', { ...DEFAULT_SETTINGS, theme: "dark" }],
    ["unknown keys are kept", '{"compact":true,"later":1}', { ...DEFAULT_SETTINGS, compact: true, later: 1 }],
    ["invalid JSON", "{theme:", DEFAULT_SETTINGS],
    ["JSON that is no record", "[1,2]", DEFAULT_SETTINGS],
    ["JSON null", "null", DEFAULT_SETTINGS],
  ])("%s", (_name, stored, expected) => {
    expect(parseSettings(stored)).toStrictEqual(expected);
  });

  it("loads from storage, merges a change, writes it and tells subscribers", () => {
    localStorage.setItem(SETTINGS_KEY, '{"theme":"light","later":"x"}');
    loadSettings();
    const before = getSettings();
    updateSettings({ pureBlack: true });
    const after = getSettings();
    expect(after).not.toBe(before);
    expect(after).toMatchObject({ theme: "light", pureBlack: true, later: "x", sendTyping: true });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toStrictEqual(after);
  });

  it("keeps a change for the run when storage refuses it", () => {
    loadSettings();
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    updateSettings({ compact: true });
    spy.mockRestore();
    expect(getSettings().compact).toBe(true);
    expect(localStorage.getItem(SETTINGS_KEY)).toBeNull();
  });
});

describe("theme classes", () => {
  function systemScheme(dark: boolean) {
    window.matchMedia = vi.fn().mockImplementation((q: string) => ({
      matches: dark && q === "(prefers-color-scheme: dark)",
      addEventListener() {},
      removeEventListener() {},
    }));
  }
  it.each([
    ["light", false, false, "", false],
    ["light", false, true, "", false],
    ["dark", false, false, "dark", true],
    ["dark", false, true, "dark black", true],
    ["system", true, false, "dark", true],
    ["system", true, true, "dark black", true],
    ["system", false, true, "", false],
  ] as const)("theme %s, system dark %s, pure black %s", (theme, sysDark, pureBlack, classes, dark) => {
    systemScheme(sysDark);
    document.documentElement.className = "dark black";
    expect(applyTheme({ theme, pureBlack })).toBe(dark);
    expect(document.documentElement.className).toBe(classes);
    expect(isDarkTheme()).toBe(dark);
  });
});

describe("DraftStore", () => {
  it("stores, replaces and removes drafts per view", () => {
    expect(DraftStore.get("!a:x")).toBe("");
    DraftStore.set("!a:x", "hello");
    DraftStore.set("!a:x|thread|$t", "in thread");
    expect(localStorage.getItem("velto.draft.!a:x")).toBe("hello");
    expect(DraftStore.get("!a:x|thread|$t")).toBe("in thread");
    DraftStore.set("!a:x", "");
    expect(localStorage.getItem("velto.draft.!a:x")).toBeNull();
    expect(DraftStore.get("!a:x")).toBe("");
  });

  it("clears every draft and nothing else", () => {
    localStorage.setItem("velto.settings", "{}");
    localStorage.setItem("velto.server", "example.org");
    DraftStore.set("!a:x", "one");
    DraftStore.set("!b:x", "two");
    DraftStore.set("!c:x|pinned", "three");
    DraftStore.clearAll();
    expect(Object.keys({ ...localStorage }).sort()).toEqual(["velto.server", "velto.settings"]);
  });

  it("reads as empty when storage fails", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(DraftStore.get("!a:x")).toBe("");
    spy.mockRestore();
  });
});
