import { memo, useState } from "react";
import { media_url } from "./backend";

export const AVATAR_PALETTE = [
  "#d93a35",
  "#2e7d6b",
  "#5c6bc0",
  "#b8641f",
  "#8e44ad",
  "#00838f",
  "#6d4c41",
  "#3949ab",
] as const;

function paletteIndex(id: string): number {
  let h = 0;
  for (const ch of id) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return Math.abs(h) % 8;
}

/** A stable palette colour for a user, room or space id. */
export function avatarColour(id: string): string {
  return AVATAR_PALETTE[paletteIndex(id)];
}

/** The upper-cased first character of a name, without a leading sigil; "?" when none is left. */
export function initials(name: string): string {
  const rest = /^[@#!+]/.test(name) ? name.slice(1) : name;
  const first = Array.from(rest)[0];
  return first ? first.toUpperCase() : "?";
}

// Page-wide memory of picture addresses. A failure is remembered for a while only, so that a
// passing network or media error does not leave initials in place until the next start.
export const AVATAR_RETRY_MS = 5 * 60_000;
const loaded = new Set<string>();
const failed = new Map<string, number>();

type LoadState = "ok" | "fail" | "loading";

function knownState(url: string | null): LoadState {
  if (!url) return "fail";
  const failedAt = failed.get(url);
  if (failedAt !== undefined) {
    if (Date.now() - failedAt < AVATAR_RETRY_MS) return "fail";
    failed.delete(url);
  }
  return loaded.has(url) ? "ok" : "loading";
}

export type AvatarProps = {
  token?: string | null;
  name: string;
  id: string;
  size?: number;
  square?: boolean;
  className?: string;
};

// An avatar is drawn from classes only, never an inline style: inline declarations are unique to
// their element, so the engine restyles every such avatar from scratch, which a list of a thousand
// rooms paid for on each first paint. The component makes its own rules, once: the box, one class
// per palette colour, and one rule per size on its first use.
const BOX_RULES = [
  ".avatar{position:relative;flex-shrink:0;overflow:hidden;-webkit-user-select:none;user-select:none}",
  ".avatar-round{border-radius:50%}",
  ".avatar-square{border-radius:calc(var(--radius) * 1.4)}",
  ".avatar-loading{background-color:var(--muted)}",
  ".avatar-letter{display:flex;align-items:center;justify-content:center;color:#fff;font-weight:600}",
  ".avatar-img{width:100%;height:100%;object-fit:cover;transition:opacity .2s cubic-bezier(.4,0,.2,1)}",
  ".avatar-loading>.avatar-img{opacity:0}",
  ...AVATAR_PALETTE.map((colour, i) => `.avatar-c${i}{background-color:${colour}}`),
];
const sizeClasses = new Map<number, string>();
let sheet: CSSStyleSheet | null = null;

function sizeClass(size: number): string {
  // The rules live in a style element of their own; should it leave the document, they are made again.
  if (!sheet?.ownerNode?.isConnected) {
    const element = document.createElement("style");
    element.dataset.avatarRules = "";
    document.head.appendChild(element);
    sheet = element.sheet;
    for (const rule of BOX_RULES) sheet?.insertRule(rule, sheet.cssRules.length);
    sizeClasses.clear();
  }
  let name = sizeClasses.get(size);
  if (name === undefined) {
    name = `avatar-s${String(size).replace(/[^0-9]/g, "_")}`;
    sizeClasses.set(size, name);
    sheet?.insertRule(`.${name}{width:${size}px;height:${size}px;font-size:${size * 0.42}px}`, sheet.cssRules.length);
  }
  return name;
}

export const Avatar = memo(function Avatar({ token, name, id, size = 40, square = false, className }: AvatarProps) {
  const url = token ? media_url(token, Math.min(320, 2 * size)) : null;
  const [seen, setSeen] = useState<{ url: string; state: LoadState } | null>(null);
  const state: LoadState = url && seen?.url === url ? seen.state : knownState(url);

  // Without a picture the initial is the box's own text: lists draw many avatars, and every
  // element more costs each of them style and layout.
  const letter = state === "fail";
  let classes = `avatar ${sizeClass(Number.isFinite(size) && size > 0 ? size : 40)} ${square ? "avatar-square" : "avatar-round"}`;
  if (letter) classes += ` avatar-letter avatar-c${paletteIndex(id)}`;
  else if (state === "loading") classes += " avatar-loading";
  if (className) classes += ` ${className}`;
  return (
    <div data-slot="avatar" className={classes}>
      {letter ? (
        initials(name)
      ) : (
        <img
          src={url!}
          alt=""
          draggable={false}
          decoding="async"
          className="avatar-img"
          onLoad={() => {
            loaded.add(url!);
            failed.delete(url!);
            setSeen({ url: url!, state: "ok" });
          }}
          onError={() => {
            failed.set(url!, Date.now());
            setSeen({ url: url!, state: "fail" });
          }}
        />
      )}
    </div>
  );
});
