import { describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { Avatar, AVATAR_PALETTE, AVATAR_RETRY_MS, avatarColour, initials } from "./avatar";


describe("avatarColour", () => {
  it.each([
    ["abc", "#5c6bc0"],
    ["", AVATAR_PALETTE[0]],
    ["@alice:example.org", AVATAR_PALETTE[Math.abs(hash("@alice:example.org")) % 8]],
    // Characters outside the BMP count once, with their first code unit.
    ["😀", AVATAR_PALETTE[0xd83d % 8]],
    ["a😀", AVATAR_PALETTE[(97 * 31 + 0xd83d) % 8]],
  ])("%s", (id, colour) => expect(avatarColour(id)).toBe(colour));

  it("wraps to 32 bits on long ids", () => {
    const id = "!averyveryverylongroomidentifier:example.org";
    expect(avatarColour(id)).toBe(AVATAR_PALETTE[Math.abs(hash(id)) % 8]);
  });

  // Reference: the same rule written with BigInt, wrapping explicitly.
  function hash(id: string): number {
    let h = 0n;
    for (const ch of id) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(0)));
    return Number(h);
  }
});

describe("initials", () => {
  it.each([
    ["@alice:example.org", "A"],
    ["#", "?"],
    ["", "?"],
    ["general", "G"],
    ["!room:x", "R"],
    ["+group", "G"],
    ["@@double", "@"],
    ["élan", "É"],
    ["😀 party", "😀"],
  ])("%s", (name, text) => expect(initials(name)).toBe(text));
});

describe("Avatar", () => {
  const img = (c: HTMLElement) => c.querySelector("img");
  // The box is drawn by the avatar's own rules, so the tests read the computed style.
  const box = (c: HTMLElement) => getComputedStyle(c.firstChild as HTMLElement);
  const opacity = (c: HTMLElement) => getComputedStyle(img(c)!).opacity || "1";

  it("shows the initial on the id's colour at once without a picture", () => {
    installFakeShell();
    const { container } = render(<Avatar name="bob" id="abc" />);
    expect(img(container)).toBeNull();
    expect(container.textContent).toBe("B");
    expect(box(container).backgroundColor).toBe("rgb(92, 107, 192)");
  });

  it("asks for twice the size, at most 320 pixels", () => {
    installFakeShell();
    const small = render(<Avatar token="aaaaaaaaaaaaaaaa" name="x" id="x" size={32} />);
    expect(img(small.container)!.getAttribute("src")).toBe("media://localhost/aaaaaaaaaaaaaaaa?s=64");
    const big = render(<Avatar token="aaaaaaaaaaaaaaaa" name="x" id="x" size={200} />);
    expect(img(big.container)!.getAttribute("src")).toBe("media://localhost/aaaaaaaaaaaaaaaa?s=320");
  });

  it("remembers a failure for a while, then tries the address again", () => {
    vi.useFakeTimers();
    try {
      installFakeShell();
      const first = render(<Avatar token="bbbbbbbbbbbbbbbb" name="carol" id="c" />);
      fireEvent.error(img(first.container)!);
      expect(first.container.textContent).toBe("C");

      const soon = render(<Avatar token="bbbbbbbbbbbbbbbb" name="carol" id="c" />);
      expect(img(soon.container)).toBeNull();

      vi.advanceTimersByTime(AVATAR_RETRY_MS + 1);
      const later = render(<Avatar token="bbbbbbbbbbbbbbbb" name="carol" id="c" />);
      expect(img(later.container)).not.toBeNull();
      fireEvent.load(img(later.container)!);
      expect(opacity(later.container)).toBe("1");
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows a picture that loaded once at once in later avatars", () => {
    installFakeShell();
    const first = render(<Avatar token="cccccccccccccccc" name="d" id="d" />);
    expect(opacity(first.container)).toBe("0");
    fireEvent.load(img(first.container)!);
    const second = render(<Avatar token="cccccccccccccccc" name="d" id="d" />);
    expect(opacity(second.container)).toBe("1");
    expect(["", "rgba(0, 0, 0, 0)", "transparent"]).toContain(box(second.container).backgroundColor);
  });

  it("draws every palette colour and its size from the page's rules", () => {
    installFakeShell();
    const ids = Array.from({ length: 40 }, (_, i) => `!room${i}:example.org`);
    expect(new Set(ids.map(avatarColour)).size).toBe(AVATAR_PALETTE.length);
    for (const id of ids) {
      const { container } = render(<Avatar name="x" id={id} size={44} />);
      expect(box(container).backgroundColor).toBe(rgb(avatarColour(id)));
      expect(box(container).width).toBe("44px");
    }
    // One rule per size, however many avatars draw it.
    render(<Avatar name="x" id="y" size={44} />);
    const rules = Array.from(document.querySelectorAll("style[data-avatar-rules]")).flatMap((s) => Array.from((s as HTMLStyleElement).sheet!.cssRules));
    expect(rules.filter((r) => r.cssText.startsWith(".avatar-s44")).length).toBe(1);
  });

  const rgb = (hex: string) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
});
