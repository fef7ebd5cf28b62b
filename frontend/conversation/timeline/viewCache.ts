// Item lists of the timeline views, shared by every list of the page. A live view stays open in the
// backend for five minutes after its list went away, so that coming back draws its items at once.

import { useSyncExternalStore } from "react";
import { BackendApi } from "../../lib/backend";
import type { TimelineItem } from "../../lib/types";

export type ListKind = "live" | "event" | "pinned" | "thread";

/** How long a live view outlives its list. */
export const LIVE_VIEW_LINGER_MS = 300_000;

type Listener = () => void;

/** Two members of JSON values: equal primitives at once, objects by `sameJson`. */
function sameMember(u: unknown, v: unknown): boolean {
  return u === v || (typeof u === "object" && sameJson(u, v));
}

/**
 * Structural equality of two JSON values. Called for every item of every list, so it allocates
 * nothing: keys are walked in place and counted, and only members that are objects are descended.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const array = Array.isArray(a);
  if (array !== Array.isArray(b)) return false;
  if (array) {
    const x = a as unknown[];
    const y = b as unknown[];
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!sameMember(x[i], y[i])) return false;
    return true;
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // JSON has no undefined values: a key of x missing from y compares unequal in the first loop,
  // so equal key counts leave no key of y missing from x.
  let keys = 0;
  for (const k in x) {
    if (!sameMember(x[k], y[k])) return false;
    keys++;
  }
  for (const _key in y) if (--keys < 0) return false;
  return true;
}

/**
 * Every event brings the view's whole list as new objects. An item equal to the one held under its
 * id keeps the old object, so that the messages drawn from it are not drawn again; a list equal to
 * the one held is the old list.
 */
export function reuseUnchanged(prev: readonly TimelineItem[] | undefined, next: readonly TimelineItem[]): readonly TimelineItem[] {
  if (!prev || prev.length === 0) return next;
  const byId = new Map<string, TimelineItem>();
  for (const item of prev) byId.set(item.id, item);
  let same = prev.length === next.length;
  const out = next.map((item, i) => {
    const old = byId.get(item.id);
    const kept = old !== undefined && sameJson(old, item) ? old : item;
    if (kept !== prev[i]) same = false;
    return kept;
  });
  return same ? prev : out;
}

class ViewItemCache {
  private lists = new Map<string, readonly TimelineItem[]>();
  private listeners = new Map<string, Set<Listener>>();

  get(viewId: string): readonly TimelineItem[] | undefined {
    return this.lists.get(viewId);
  }

  has(viewId: string): boolean {
    return this.lists.has(viewId);
  }

  set(viewId: string, items: readonly TimelineItem[]): void {
    const held = this.lists.get(viewId);
    const list = reuseUnchanged(held, items);
    if (list === held) return;
    this.lists.set(viewId, list);
    this.notify(viewId);
  }

  delete(viewId: string): void {
    if (this.lists.delete(viewId)) this.notify(viewId);
  }

  subscribe(viewId: string, fn: Listener): () => void {
    let set = this.listeners.get(viewId);
    if (!set) this.listeners.set(viewId, (set = new Set()));
    set.add(fn);
    return () => {
      set!.delete(fn);
      if (set!.size === 0) this.listeners.delete(viewId);
    };
  }

  clear(): void {
    const ids = [...this.lists.keys()];
    this.lists.clear();
    ids.forEach((id) => this.notify(id));
  }

  private notify(viewId: string): void {
    this.listeners.get(viewId)?.forEach((fn) => fn());
  }
}

export const ViewCache = new ViewItemCache();

/** Pending closes of live views, by view id. */
export const ViewCloseTimers = new Map<string, ReturnType<typeof setTimeout>>();

/** The cached list of a view, redrawn when that view's list (and only it) changes. */
export function useViewItems(viewId: string): readonly TimelineItem[] | undefined {
  return useSyncExternalStore(
    (fn) => ViewCache.subscribe(viewId, fn),
    () => ViewCache.get(viewId),
  );
}

/** A list is shown: a pending close of its view is called off (the backend view is reused). */
export function claimView(viewId: string): void {
  const timer = ViewCloseTimers.get(viewId);
  if (timer !== undefined) {
    clearTimeout(timer);
    ViewCloseTimers.delete(viewId);
  }
}

/** A list went away: a live view lingers, any other is closed and forgotten at once. */
export function releaseView(viewId: string, kind: ListKind): void {
  const close = () => {
    ViewCache.delete(viewId);
    BackendApi.closeView(viewId).catch(() => {});
  };
  if (kind !== "live") {
    close();
    return;
  }
  claimView(viewId);
  ViewCloseTimers.set(
    viewId,
    setTimeout(() => {
      ViewCloseTimers.delete(viewId);
      close();
    }, LIVE_VIEW_LINGER_MS),
  );
}
