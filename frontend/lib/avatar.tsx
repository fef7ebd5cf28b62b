import { memo, useState } from "react";
import { media_url } from "./backend";
import { cn } from "./utils";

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

/** A stable palette colour for a user, room or space id. */
export function avatarColour(id: string): string {
  let h = 0;
  for (const ch of id) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return AVATAR_PALETTE[Math.abs(h) % 8];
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

export const Avatar = memo(function Avatar({ token, name, id, size = 40, square = false, className }: AvatarProps) {
  const url = token ? media_url(token, Math.min(320, 2 * size)) : null;
  const [seen, setSeen] = useState<{ url: string; state: LoadState } | null>(null);
  const state: LoadState = url && seen?.url === url ? seen.state : knownState(url);

  const background = state === "fail" ? avatarColour(id) : state === "loading" ? "var(--muted)" : "transparent";
  // Without a picture the initial is the box's own text: lists draw many avatars, and every
  // element more costs each of them style and layout.
  const letter = state === "fail";
  return (
    <div
      data-slot="avatar"
      className={cn(
        "relative shrink-0 overflow-hidden select-none",
        square ? "" : "rounded-full",
        letter && "flex items-center justify-center font-semibold text-white",
        className,
      )}
      style={{
        width: size,
        height: size,
        background,
        borderRadius: square ? "calc(var(--radius) * 1.4)" : undefined,
        fontSize: letter ? size * 0.42 : undefined,
      }}
    >
      {letter ? (
        initials(name)
      ) : (
        <img
          src={url!}
          alt=""
          draggable={false}
          decoding="async"
          className="h-full w-full object-cover transition-opacity duration-200"
          style={{ opacity: state === "loading" ? 0 : 1 }}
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
