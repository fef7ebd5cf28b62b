// The room list's pure rules: which rooms a filter shows and in what order, how a row and a rail
// entry signal unread activity, and the small text rules of the new-chat dialogs.

import type { RoomSummary } from "../lib/types";

export type RoomFilter = "all" | "unread" | "people" | "rooms" | "favourites" | "invites" | "low";

export const FILTERS: readonly { id: RoomFilter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "unread", label: "Unread" },
  { id: "people", label: "People" },
  { id: "rooms", label: "Rooms" },
  { id: "favourites", label: "Favourites" },
  { id: "invites", label: "Invites" },
  { id: "low", label: "Low priority" },
];

/**
 * True when the query occurs in the name, or when its characters occur in the name in order
 * ("gnrl" matches "general"). Both are compared by whole code points.
 */
export function nameMatches(name: string, query: string): boolean {
  if (name.includes(query)) return true;
  const wanted = Array.from(query);
  let at = 0;
  for (const ch of name) {
    if (at < wanted.length && ch === wanted[at]) at++;
  }
  return at >= wanted.length;
}

const keptBy: Record<RoomFilter, (r: RoomSummary, hasQuery: boolean) => boolean> = {
  all: (r, hasQuery) => !r.lowPriority || hasQuery,
  unread: (r) => r.unread > 0 || r.markedUnread || r.isInvite || r.mentions > 0,
  people: (r) => r.isDm && !r.lowPriority,
  rooms: (r) => !r.isDm && !r.lowPriority,
  favourites: (r) => r.favourite,
  invites: (r) => r.isInvite,
  low: (r) => r.lowPriority,
};

/**
 * The rooms the list shows, in the order it shows them: the backend's order, with invites first
 * and, under "all", favourites next.
 */
export function visibleRooms(
  rooms: readonly RoomSummary[],
  filterText: string,
  filter: RoomFilter,
  space: string | null,
): RoomSummary[] {
  const query = filterText.trim().toLowerCase();
  const hasQuery = query !== "";
  const invites: RoomSummary[] = [];
  const favourites: RoomSummary[] = [];
  const rest: RoomSummary[] = [];
  for (const room of rooms) {
    if (space !== null && !room.spaces.includes(space)) continue;
    if (hasQuery && !nameMatches(room.name.toLowerCase(), query)) continue;
    if (!keptBy[filter](room, hasQuery)) continue;
    if (room.isInvite) invites.push(room);
    else if (filter === "all" && room.favourite) favourites.push(room);
    else rest.push(room);
  }
  return [...invites, ...favourites, ...rest];
}

export const isMuted = (r: RoomSummary) => r.mode === "mute";

/** A row's name and time are emphasised when something in it wants the user's attention. */
export function isEmphasised(r: RoomSummary): boolean {
  return (r.unread > 0 && !isMuted(r)) || r.markedUnread || r.mentions > 0;
}

/** Chooses between "Mark as read" and "Mark as unread". */
export const hasUnread = (r: RoomSummary) => r.unread > 0 || r.markedUnread;

export type RowBadge =
  | { kind: "mention" }
  | { kind: "count"; text: string }
  | { kind: "dot"; muted: boolean }
  | { kind: "none" };

export function rowBadge(r: RoomSummary): RowBadge {
  const muted = isMuted(r);
  if (r.mentions > 0) return { kind: "mention" };
  if (r.unread > 0 && !muted) return { kind: "count", text: r.unread > 99 ? "99+" : String(r.unread) };
  if (r.markedUnread || (r.unread > 0 && muted)) return { kind: "dot", muted };
  return { kind: "none" };
}

/** Whether a rail entry (a space id, or null for all chats) lights its dot. */
export function railDot(rooms: readonly RoomSummary[], space: string | null): boolean {
  return rooms.some(
    (r) => (r.mentions > 0 || (r.unread > 0 && !isMuted(r))) && (space === null || r.spaces.includes(space)),
  );
}

export const inviteCount = (rooms: readonly RoomSummary[]) => rooms.filter((r) => r.isInvite).length;

/** The address field of the create pane keeps only what a room alias's local part may hold. */
export function sanitizeAlias(text: string): string {
  return text.replace(/[^A-Za-z0-9._=-]/g, "-").toLowerCase();
}

/**
 * Two summaries that draw the same row (the payload replaces every object on each event). Every
 * field is compared by name rather than through a list of keys: each event compares a thousand
 * pairs, and named reads are several times faster in the page's engine. A field added to
 * RoomSummary must be added here (the tests change every field of a summary one by one).
 */
export function sameSummary(a: RoomSummary, b: RoomSummary): boolean {
  if (a === b) return true;
  return (
    a.id === b.id &&
    a.name === b.name &&
    a.avatar === b.avatar &&
    a.isDm === b.isDm &&
    a.isInvite === b.isInvite &&
    a.isSpace === b.isSpace &&
    a.encrypted === b.encrypted &&
    a.unread === b.unread &&
    a.unreadMessages === b.unreadMessages &&
    a.mentions === b.mentions &&
    a.markedUnread === b.markedUnread &&
    a.favourite === b.favourite &&
    a.lowPriority === b.lowPriority &&
    a.mode === b.mode &&
    a.hasCall === b.hasCall &&
    a.topic === b.topic &&
    a.preview === b.preview &&
    a.ts === b.ts &&
    a.spaces.length === b.spaces.length &&
    a.spaces.every((s, i) => s === b.spaces[i])
  );
}

/**
 * The rooms of a new "rooms" event, with every summary that draws the same row as before replaced
 * by the earlier object (the payload replaces every object on each event), and the index of them
 * by id for the next event. Unchanged rows then meet the very props they had.
 */
export function reuseUnchanged(
  previous: ReadonlyMap<string, RoomSummary>,
  rooms: readonly RoomSummary[],
): { rooms: RoomSummary[]; byId: Map<string, RoomSummary> } {
  const byId = new Map<string, RoomSummary>();
  const out = rooms.map((room) => {
    const before = previous.get(room.id);
    const kept = before !== undefined && sameSummary(before, room) ? before : room;
    byId.set(room.id, kept);
    return kept;
  });
  return { rooms: out, byId };
}

/** The earlier list when it holds the same objects in the same order, else the new one. */
export function sameOrNew<T>(previous: readonly T[] | null, next: readonly T[]): readonly T[] {
  if (previous === null || previous.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) if (previous[i] !== next[i]) return next;
  return previous;
}

// Holds the summaries and the visible list of the last event across renders, so that the list
// keeps its earlier objects for what did not change (reuseUnchanged, sameOrNew).
export function steadyRooms() {
  let byId: ReadonlyMap<string, RoomSummary> = new Map();
  let visible: readonly RoomSummary[] | null = null;
  return {
    rooms(rooms: readonly RoomSummary[]): RoomSummary[] {
      const kept = reuseUnchanged(byId, rooms);
      byId = kept.byId;
      return kept.rooms;
    },
    visible(next: readonly RoomSummary[]): readonly RoomSummary[] {
      visible = sameOrNew(visible, next);
      return visible;
    },
  };
}
