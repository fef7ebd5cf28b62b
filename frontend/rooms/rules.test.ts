import { describe, expect, it } from "vitest";
import type { RoomSummary } from "../lib/types";
import { summary } from "../test/rooms";
import {
  inviteCount,
  isEmphasised,
  nameMatches,
  railDot,
  reuseUnchanged,
  steadyRooms,
  sameOrNew,
  rowBadge,
  sameSummary,
  sanitizeAlias,
  visibleRooms,
  type RoomFilter,
} from "./rules";

describe("nameMatches", () => {
  it.each([
    ["general", "gnrl", true],
    ["general", "lareneg", false],
    ["general", "era", true],
    ["general", "", true],
    ["general", "generals", false],
    // Code points, not UTF-16 units: the surrogate pair of 😀 counts once.
    ["party 😀 time", "😀t", true],
    ["ab", "😀", false],
  ])("%s ~ %s is %s", (name, query, expected) => {
    expect(nameMatches(name, query)).toBe(expected);
  });
});

describe("visibleRooms", () => {
  const rooms = [
    summary("!a", { name: "General" }),
    summary("!low", { name: "Lowly", lowPriority: true }),
    summary("!dm", { name: "Alice", isDm: true }),
    summary("!fav", { name: "Starred", favourite: true }),
    summary("!inv", { name: "Invited", isInvite: true }),
    summary("!unread", { name: "Busy", unread: 2, mode: "mute" }),
    summary("!marked", { name: "Marked", markedUnread: true }),
    summary("!mention", { name: "Ping", mentions: 1, spaces: ["!space"] }),
    summary("!lowdm", { name: "Bob", isDm: true, lowPriority: true }),
  ];
  const ids = (filter: RoomFilter, text = "", space: string | null = null) =>
    visibleRooms(rooms, text, filter, space).map((r) => r.id);

  it.each<[RoomFilter, string, string[]]>([
    ["all", "", ["!inv", "!fav", "!a", "!dm", "!unread", "!marked", "!mention"]],
    ["all", "   ", ["!inv", "!fav", "!a", "!dm", "!unread", "!marked", "!mention"]],
    ["all", "low", ["!low"]],
    ["all", " BOB ", ["!lowdm"]],
    ["unread", "", ["!inv", "!unread", "!marked", "!mention"]],
    ["people", "", ["!dm"]],
    ["rooms", "", ["!inv", "!a", "!fav", "!unread", "!marked", "!mention"]],
    ["favourites", "", ["!fav"]],
    ["invites", "", ["!inv"]],
    ["low", "", ["!low", "!lowdm"]],
  ])("filter %s with text %j", (filter, text, expected) => {
    expect(ids(filter, text)).toEqual(expected);
  });

  it("keeps a favourite in the backend's place outside 'all'", () => {
    expect(ids("rooms").indexOf("!fav")).toBeGreaterThan(ids("rooms").indexOf("!a"));
  });

  it("narrows to the selected space", () => {
    expect(ids("all", "", "!space")).toEqual(["!mention"]);
    expect(ids("all", "", "!other")).toEqual([]);
  });
});

describe("row badge and emphasis", () => {
  it.each<[string, Partial<RoomSummary>, ReturnType<typeof rowBadge>, boolean]>([
    ["quiet", {}, { kind: "none" }, false],
    ["99 unread", { unread: 99 }, { kind: "count", text: "99" }, true],
    ["100 unread", { unread: 100 }, { kind: "count", text: "99+" }, true],
    ["muted with unread", { unread: 5, mode: "mute" }, { kind: "dot", muted: true }, false],
    ["muted with a mention", { unread: 1, mentions: 1, mode: "mute" }, { kind: "mention" }, true],
    ["marked unread only", { markedUnread: true }, { kind: "dot", muted: false }, true],
    ["mention beats count", { unread: 4, mentions: 2 }, { kind: "mention" }, true],
  ])("%s", (_, over, badge, emphasised) => {
    const room = summary("!r", over);
    expect(rowBadge(room)).toEqual(badge);
    expect(isEmphasised(room)).toBe(emphasised);
  });
});

describe("railDot and inviteCount", () => {
  it.each<[string, Partial<RoomSummary>, boolean, boolean]>([
    ["unread in the space", { unread: 1, spaces: ["!s"] }, true, true],
    ["muted unread", { unread: 1, mode: "mute", spaces: ["!s"] }, false, false],
    ["muted mention", { mentions: 1, mode: "mute", spaces: ["!s"] }, true, true],
    ["marked unread only", { markedUnread: true, spaces: ["!s"] }, false, false],
    ["unread outside the space", { unread: 3 }, true, false],
    ["low-priority invite with unread", { unread: 1, lowPriority: true, isInvite: true, spaces: ["!s"] }, true, true],
  ])("%s", (_, over, allChats, space) => {
    const rooms = [summary("!r", over)];
    expect(railDot(rooms, null)).toBe(allChats);
    expect(railDot(rooms, "!s")).toBe(space);
  });

  it("counts invites across the whole list", () => {
    expect(inviteCount([summary("!a", { isInvite: true }), summary("!b"), summary("!c", { isInvite: true })])).toBe(2);
  });
});

describe("sanitizeAlias", () => {
  it.each([
    ["My Room!", "my-room-"],
    ["ok.name_=-1", "ok.name_=-1"],
    ["Café#1:server", "caf--1-server"],
    ["", ""],
  ])("%j becomes %j", (input, expected) => {
    expect(sanitizeAlias(input)).toBe(expected);
  });
});

describe("sameSummary", () => {
  it("compares every field, spaces by value", () => {
    const a = summary("!a", { spaces: ["!s"] });
    expect(sameSummary(a, { ...a, spaces: ["!s"] })).toBe(true);
    expect(sameSummary(a, { ...a, spaces: ["!t"] })).toBe(false);
    expect(sameSummary(a, { ...a, spaces: ["!s", "!t"] })).toBe(false);
    // A change of any one field (of every field the type has) is seen.
    const changed = (value: unknown) =>
      typeof value === "boolean" ? !value : typeof value === "number" ? value + 1 : value === null ? "x" : `${String(value)}x`;
    for (const key of Object.keys(a).filter((k) => k !== "spaces") as (keyof RoomSummary)[]) {
      expect([key, sameSummary(a, { ...a, [key]: changed(a[key]) })]).toEqual([key, false]);
    }
  });
});

describe("reuseUnchanged", () => {
  it("keeps the earlier object of every room that draws the same row, in the new event's order", () => {
    const first = reuseUnchanged(new Map(), [summary("!a"), summary("!b", { spaces: ["!s"] }), summary("!c")]);
    const [a, b, c] = first.rooms;
    // The next event: new objects for all, !c gets a preview, !a is gone, !d is new, !b moved up.
    const next = reuseUnchanged(first.byId, [summary("!b", { spaces: ["!s"] }), summary("!c", { preview: "hi" }), summary("!d")]);
    expect(next.rooms[0]).toBe(b);
    expect(next.rooms[1]).not.toBe(c);
    expect(next.rooms[1].preview).toBe("hi");
    expect(next.rooms[2].id).toBe("!d");
    expect([...next.byId.keys()]).toEqual(["!b", "!c", "!d"]);
    expect(next.byId.get("!c")).toBe(next.rooms[1]);
    // A room that left and came back is a new object; nothing of !a is kept.
    expect(reuseUnchanged(next.byId, [summary("!a")]).rooms[0]).not.toBe(a);
  });
});

describe("sameOrNew", () => {
  const x = summary("!x");
  const y = summary("!y");
  it.each([
    ["no earlier list", null, [x], false],
    ["the same objects in order", [x, y], [x, y], true],
    ["another order", [x, y], [y, x], false],
    ["one more", [x], [x, y], false],
    ["an equal but new object", [x], [{ ...x }], false],
    ["both empty", [], [], true],
  ])("%s", (_, previous, next, kept) => {
    expect(sameOrNew(previous, next) === previous).toBe(kept);
    expect(sameOrNew(previous, next)).toEqual(next);
  });
});

describe("steadyRooms", () => {
  it("carries the kept summaries and the visible list from one event to the next", () => {
    const steady = steadyRooms();
    const first = steady.rooms([summary("!a"), summary("!b")]);
    const shown = steady.visible(first);
    const second = steady.rooms([summary("!a"), summary("!b")]);
    expect(second[0]).toBe(first[0]);
    expect(steady.visible([...second])).toBe(shown);
    const third = steady.rooms([summary("!a", { preview: "hi" }), summary("!b")]);
    expect(third[0]).not.toBe(first[0]);
    expect(steady.visible(third)).not.toBe(shown);
  });
});
