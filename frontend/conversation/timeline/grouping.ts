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
  const out: MessageGroupEntry[] = [];
  items.forEach((item, i) => {
    if (item.kind === "state") {
      const prev = out[out.length - 1];
      if (prev && prev.kind === "states") prev.items.push(item);
      else out.push({ kind: "states", id: item.id, items: [item] });
    } else if (item.kind === "message") {
      out.push({ kind: "message", item, first: !continues(items[i - 1], item), last: !continues(items[i + 1], item) });
    } else {
      out.push({ kind: "other", item });
    }
  });
  return out;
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
