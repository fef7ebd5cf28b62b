// Item lists of the timeline views, shared by every list of the page. A live view stays open in the
// backend for five minutes after its list went away, so that coming back draws its items at once.

import { useSyncExternalStore } from "react";
import { BackendApi } from "../../lib/backend";
import type { MessageBody, MessageItem, TimelineItem } from "../../lib/types";

export type ListKind = "live" | "event" | "pinned" | "thread";

/** How long a live view outlives its list. */
export const LIVE_VIEW_LINGER_MS = 300_000;

type Listener = () => void;

/**
 * Structural equality of two JSON values. Called for every item of every list, so it allocates
 * nothing: keys are walked in place and counted, and only members that are objects are descended.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) {
      const u: unknown = a[i];
      const v: unknown = b[i];
      if (u !== v && (typeof u !== "object" || !sameJson(u, v))) return false;
    }
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // JSON has no undefined values: a key of x missing from y compares unequal in the first loop,
  // so equal key counts leave no key of y missing from x.
  let keys = 0;
  for (const k in x) {
    const u = x[k];
    const v = y[k];
    if (u !== v && (typeof u !== "object" || !sameJson(u, v))) return false;
    keys++;
  }
  for (const _key in y) if (--keys < 0) return false;
  return true;
}

/**
 * Equality of two messages, field by field: the same answer as `sameJson`, at a fraction of its
 * cost, since nearly every item of a list is a message and the walk over their keys dominates.
 * Every field of `MessageItem` and of a text body is compared here (a test changes each field in
 * turn); a field the page does not know of draws nothing, so it may differ.
 */
function sameMessage(a: MessageItem, b: MessageItem): boolean {
  return (
    a.id === b.id &&
    a.ts === b.ts &&
    a.eventId === b.eventId &&
    a.status === b.status &&
    a.edited === b.edited &&
    a.sender === b.sender &&
    a.senderName === b.senderName &&
    a.senderAvatar === b.senderAvatar &&
    a.isOwn === b.isOwn &&
    a.inThread === b.inThread &&
    a.editable === b.editable &&
    a.highlight === b.highlight &&
    a.plain === b.plain &&
    sameBody(a.body, b.body) &&
    (a.reactions.length + b.reactions.length === 0 || sameJson(a.reactions, b.reactions)) &&
    (a.readBy.length + b.readBy.length === 0 || sameJson(a.readBy, b.readBy)) &&
    (a.replyTo === b.replyTo || sameJson(a.replyTo, b.replyTo)) &&
    (a.thread === b.thread || sameJson(a.thread, b.thread))
  );
}

/** Equality of two bodies; text, by far the most common, field by field. */
function sameBody(a: MessageBody, b: MessageBody): boolean {
  if (a.type === "text" && b.type === "text") return a.text === b.text && a.html === b.html && a.emote === b.emote && a.notice === b.notice;
  return sameJson(a, b);
}

/** Equality of two items (what `sameJson` finds, messages compared field by field). */
export function sameItem(a: TimelineItem, b: TimelineItem): boolean {
  return a.kind === "message" && b.kind === "message" ? sameMessage(a, b) : sameJson(a, b);
}

/**
 * Every event brings the view's whole list as new objects. An item equal to the one held under its
 * id keeps the old object, so that the messages drawn from it are not drawn again; a list equal to
 * the one held is the old list. Lists keep their order from event to event (new items at either
 * end, a changed one in place), so each item's old object is first looked for just after the
 * previous item's, and by id only when it is not there.
 */
export function reuseUnchanged(prev: readonly TimelineItem[] | undefined, next: readonly TimelineItem[]): readonly TimelineItem[] {
  if (!prev || prev.length === 0) return next;
  let byId: Map<string, number> | null = null;
  let same = prev.length === next.length;
  const out = new Array<TimelineItem>(next.length);
  // Where the next item's old object is looked for first.
  let at = 0;
  for (let i = 0; i < next.length; i++) {
    const item = next[i];
    let index = at < prev.length && prev[at].id === item.id ? at : -1;
    if (index < 0) {
      if (byId === null) {
        byId = new Map();
        for (let k = 0; k < prev.length; k++) byId.set(prev[k].id, k);
      }
      index = byId.get(item.id) ?? -1;
    }
    let kept = item;
    if (index >= 0) {
      at = index + 1;
      if (sameItem(prev[index], item)) kept = prev[index];
    }
    if (kept !== prev[i]) same = false;
    out[i] = kept;
  }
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
