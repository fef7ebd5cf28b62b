// How a list of timeline items is drawn: messages grouped by sender and time, runs of state
// changes folded into one line.

import type { MessageItem, TimelineItem } from "../../lib/types";

export type StateItem = Extract<TimelineItem, { kind: "state" }>;
export type SeparatorItem = Extract<TimelineItem, { kind: "day" | "readMarker" | "start" }>;

export type MessageGroupEntry =
  | { kind: "message"; item: MessageItem; first: boolean; last: boolean }
  | { kind: "states"; id: string; items: StateItem[] }
  | { kind: "other"; item: SeparatorItem };

/** Messages of one sender closer than this belong to one group. */
export const GROUP_GAP_MS = 300_000;

function continues(a: TimelineItem | undefined, b: MessageItem): boolean {
  return a !== undefined && a.kind === "message" && a.sender === b.sender && Math.abs(a.ts - b.ts) < GROUP_GAP_MS;
}

export function groupEntries(items: readonly TimelineItem[]): MessageGroupEntry[] {
  return regroup(null, items).entries;
}

/** A list's entries and the index of the item each begins with, kept for grouping the next list. */
export type Grouping = { items: readonly TimelineItem[]; entries: MessageGroupEntry[]; starts: number[] };

/**
 * Groups a new list of a view, from the previous grouping where it can. Unchanged items keep their
 * objects from list to list, so the entries before the first changed item stay as they are and only
 * the rest is walked; an entry there that comes out the same keeps its old object, so its row is
 * passed over when the list is drawn again.
 */
export function regroup(prev: Grouping | null, items: readonly TimelineItem[]): Grouping {
  let kept = 0;
  if (prev) {
    const n = Math.min(prev.items.length, items.length);
    let same = 0;
    while (same < n && prev.items[same] === items[same]) same++;
    if (same === items.length && same === prev.items.length) return prev.items === items ? prev : { ...prev, items };
    // The entry holding the last unchanged item may change too: its message may now continue into
    // the next one, or its run of state lines grow.
    if (same > 0) kept = entryAt(prev.starts, same - 1);
  }
  const entries = prev ? prev.entries.slice(0, kept) : [];
  const starts = prev ? prev.starts.slice(0, kept) : [];
  const earlier = new Map<TimelineItem, MessageGroupEntry>();
  if (prev) {
    for (let k = kept; k < prev.entries.length; k++) {
      const e = prev.entries[k];
      earlier.set(e.kind === "states" ? e.items[0] : e.item, e);
    }
  }
  let i = prev && kept < prev.starts.length ? prev.starts[kept] : 0;
  while (i < items.length) {
    const item = items[i];
    const was = earlier.get(item);
    starts.push(i);
    if (item.kind === "state") {
      let end = i + 1;
      while (end < items.length && items[end].kind === "state") end++;
      const run = items.slice(i, end) as StateItem[];
      const reuse = was?.kind === "states" && was.items.length === run.length && was.items.every((s, k) => s === run[k]);
      entries.push(reuse ? was : { kind: "states", id: item.id, items: run });
      i = end;
      continue;
    }
    if (item.kind === "message") {
      const first = !continues(items[i - 1], item);
      const last = !continues(items[i + 1], item);
      const reuse = was?.kind === "message" && was.first === first && was.last === last;
      entries.push(reuse ? was : { kind: "message", item, first, last });
    } else {
      entries.push(was?.kind === "other" ? was : { kind: "other", item });
    }
    i++;
  }
  return { items, entries, starts };
}

/** The index of the entry that holds an item: the last entry beginning at or before it. */
function entryAt(starts: readonly number[], index: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= index) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Runs shorter than this show each line; longer ones fold behind a summary. */
export const FOLD_FROM = 3;

/** The folded line of a run of state changes. */
export function stateRunSummary(texts: readonly string[]): string {
  const created = texts.find((t) => t.endsWith(" created the room"));
  if (created !== undefined) return `${created} and set it up`;
  const joined = texts.filter((t) => t.endsWith(" joined")).length;
  const left = texts.filter((t) => t.endsWith(" left")).length;
  const changes = texts.length - joined - left;
  const pieces: string[] = [];
  if (joined) pieces.push(`${joined} joined`);
  if (left) pieces.push(`${left} left`);
  if (changes) pieces.push(`${changes} changes`);
  return pieces.join(", ");
}
