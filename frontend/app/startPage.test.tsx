import { describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { loadSettings } from "../lib/settings";
import { startPage } from "./startPage";

describe("startPage", () => {
  it.each([
    ["dark", false, ["dark"]],
    ["system", true, ["dark"]],
    ["light", true, []],
  ])("puts the stored theme %s on before anything is drawn (system dark: %s)", async (theme, systemDark, classes) => {
    localStorage.setItem("velto.settings", JSON.stringify({ theme, pureBlack: false }));
    loadSettings();
    window.matchMedia = vi.fn().mockImplementation(() => ({
      matches: systemDark,
      addEventListener() {},
      removeEventListener() {},
    }));
    installFakeShell().on("restore", () => null).on("set_notifications_enabled", () => null);
    const container = document.createElement("div");
    document.body.append(container);
    const root = startPage(container);
    // Nothing is committed yet: the page is still empty, and the theme is already on.
    expect(container.childElementCount).toBe(0);
    expect([...document.documentElement.classList]).toEqual(classes);
    await act(async () => {});
    expect(container.childElementCount).toBeGreaterThan(0);
    act(() => root.unmount());
    container.remove();
  });
});
