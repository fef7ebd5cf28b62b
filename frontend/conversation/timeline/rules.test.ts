import { describe, expect, it } from "vitest";
import { installFakeShell } from "../../test/fakeShell";
import { day, msg, state, T0, text } from "../../test/timeline";
import type { MessageBody, MessageItem, PollChoice, TimelineItem } from "../../lib/types";
import { bannerEntry } from "../PinnedBanner";
import { lastOwnEditable, typingLine } from "../ConversationView";
import { clampZoom } from "../MediaViewer";
import { groupEntries, regroup, stateRunSummary, type MessageGroupEntry } from "./grouping";
import { liveEnded, mapUrl, parseGeo, type LocationBody } from "./location";
import { thumbAspect, thumbUrl } from "./MediaThumb";
import { menuEntries } from "./MessageToolbar";
import { currentChoice, nextChoice, pollFooter, showsResults, type PollBody } from "./poll";
import { DRAW_STEP, fillFrom, firstScreenRows, ROW_GUESS_PX, rowsToFill } from "./drawing";
import { firstLink, isEmojiOnly, splitLinks } from "./text";
import { reuseUnchanged, sameJson } from "./viewCache";
import { voiceBars } from "./voice";

const MIN = 60_000;

describe("grouping", () => {
  const flags = (items: Parameters<typeof groupEntries>[0]) =>
    groupEntries(items).map((e) => (e.kind === "message" ? `${e.item.id}:${e.first ? "F" : "-"}${e.last ? "L" : "-"}` : e.kind));

  it.each([
    ["4:59 apart is one group", 5 * MIN - 1000, ["a:F-", "b:-L"]],
    ["5:00 apart is two", 5 * MIN, ["a:FL", "b:FL"]],
  ])("%s", (_name, gap, want) => {
    expect(flags([msg("a"), msg("b", { ts: T0 + gap })])).toEqual(want);
  });

  it("splits a group at another sender, a day, a marker or a state line", () => {
    const bob = msg("b", { sender: "@bob:example.org", ts: T0 + MIN });
    expect(flags([msg("a"), bob, msg("c", { ts: T0 + 2 * MIN })])).toEqual(["a:FL", "b:FL", "c:FL"]);
    expect(flags([msg("a"), day("d"), msg("c", { ts: T0 + MIN })])).toEqual(["a:FL", "other", "c:FL"]);
    expect(flags([msg("a"), state("s", "Bob joined"), msg("c", { ts: T0 + MIN })])).toEqual(["a:FL", "states", "c:FL"]);
  });

  it("keeps a long chain of close messages in one group", () => {
    const chain = Array.from({ length: 20 }, (_, i) => msg(`m${i}`, { ts: T0 + i * 4 * MIN }));
    const f = flags(chain);
    expect(f[0]).toBe("m0:F-");
    expect(f.slice(1, 19).every((x) => x.endsWith(":--"))).toBe(true);
    expect(f[19]).toBe("m19:-L");
  });

  it("folds consecutive state items into one run named by its first item", () => {
    const e = groupEntries([state("s1", "A joined"), state("s2", "B joined"), msg("m"), state("s3", "C left")]);
    expect(e.map((x) => (x.kind === "states" ? `${x.id}/${x.items.length}` : x.kind))).toEqual(["s1/2", "message", "s3/1"]);
  });

  const sameEntry = (x: MessageGroupEntry, y: MessageGroupEntry) =>
    x.kind === "states"
      ? y.kind === "states" && x.items.length === y.items.length && x.items.every((i, k) => i === y.items[k])
      : x.kind === "message"
        ? y.kind === "message" && x.item === y.item && x.first === y.first && x.last === y.last
        : y.kind === "other" && x.item === y.item;
  // Lists as the view cache hands them on: unchanged items keep their objects.
  const base: TimelineItem[] = [
    state("s1", "A joined"),
    state("s2", "B joined"),
    msg("a"),
    msg("b", { ts: T0 + MIN }),
    day("d"),
    msg("c", { ts: T0 + 2 * MIN }),
    msg("e", { ts: T0 + 3 * MIN }),
    state("s3", "C left"),
  ];
  const [s1, s2, a, b, d, c, e, s3] = base;
  it.each<[string, TimelineItem[]]>([
    ["a message added at the end joins the group before it", [...base.slice(0, 7), msg("f", { ts: T0 + 4 * MIN })]],
    ["a state line added after a run makes the run longer", [...base, state("s4", "D joined")]],
    ["a state line added before a run joins it", [s1, s2, a, b, d, c, e, state("s0", "Z joined"), s3]],
    ["an edited message in the middle", [s1, s2, a, msg("b", { ts: T0 + MIN, edited: true }), d, c, e, s3]],
    ["older items put in front", [msg("o", { ts: T0 - MIN }), state("s0", "Z joined"), ...base]],
    ["the last items gone", base.slice(0, 6)],
    ["a state line between two messages of a group", [s1, s2, a, state("sx", "X left"), b, d, c, e, s3]],
    ["a message gone from the middle of a group", [s1, s2, a, d, c, e, s3]],
    ["everything new", [msg("z")]],
    ["an empty list", []],
  ])("groups from the previous list like from scratch: %s", (_name, next) => {
    const prev = regroup(null, base);
    const got = regroup(prev, next).entries;
    expect(got).toEqual(groupEntries(next));
    // Entries that come out the same keep their objects.
    for (const entry of got) {
      const old = prev.entries.find((o) => sameEntry(o, entry));
      if (old) expect(entry).toBe(old);
    }
  });

  it("keeps the entries before the first changed item, and all of them for the same items", () => {
    const prev = regroup(null, base);
    const again = regroup(prev, [...base]);
    expect(again.entries).toBe(prev.entries);
    expect(regroup(again, again.items)).toBe(again);
    const next = regroup(prev, [...base, msg("f", { ts: T0 + 4 * MIN })]).entries;
    expect(next.slice(0, 4)).toEqual(prev.entries.slice(0, 4));
    next.slice(0, 4).forEach((entry, k) => expect(entry).toBe(prev.entries[k]));
  });

  it.each([
    [["A joined", "B joined", "C left"], "2 joined, 1 left"],
    [["A joined", "A changed their name", "B changed the topic"], "1 joined, 2 changes"],
    [["A left", "B left", "C left"], "3 left"],
    [["Alice created the room", "Alice joined", "Alice changed the room name"], "Alice created the room and set it up"],
  ])("summarises %j as %s", (texts, want) => {
    expect(stateRunSummary(texts)).toBe(want);
  });
});

describe("drawing a long list", () => {
  it.each([
    ["a view of ten rows", 10 * ROW_GUESS_PX, 10],
    ["a part of a row counts whole", 10 * ROW_GUESS_PX + 1, 11],
    ["an unmeasured view still draws a row", 0, 1],
    ["a very tall view draws one step at most", 100 * ROW_GUESS_PX, DRAW_STEP],
  ])("first screen: %s", (_name, px, rows) => {
    expect(firstScreenRows(px)).toBe(rows);
  });

  it.each([
    ["rows that fill the view add nothing", 0, 600, 10, 0],
    ["rows beyond the view add nothing", -40, 640, 10, 0],
    ["short rows: the missing height at their average, and one more", 315, 350, 10, 10],
    ["a part of a row counts whole", 316, 350, 10, 11],
    ["no rows measured yet: the guess", 2 * ROW_GUESS_PX, 0, 0, 3],
    ["rows of no height count as the shortest", 160, 0, 4, 11],
    ["never more than a step", 10_000, 100, 10, DRAW_STEP],
  ])("filling the view: %s", (_name, missing, drawnPx, drawnRows, want) => {
    expect(rowsToFill(missing, drawnPx, drawnRows)).toBe(want);
  });

  it.each([
    ["a long list fills up to a step from the end", 1000, 980, 960],
    ["a short list is drawn whole", 30, 10, 0],
    ["a list drawn whole already adds nothing", 30, 0, null],
    ["rows drawn beyond a step stay", 1000, 900, null],
  ])("after the first screen: %s", (_name, count, from, want) => {
    expect(fillFrom(count, from)).toBe(want);
  });
});

describe("text rules", () => {
  it.each([
    ["👍", true],
    ["  👍 ", true],
    ["👍👍👍", true],
    ["👍👍👍👍", false],
    ["☺☺☺", true],
    ["👍 that is all", false],
    ["hi👍", false],
    ["❤️", false],
    ["", false],
    ["1", false],
  ])("%j is emoji-only: %s", (t, want) => {
    expect(isEmojiOnly(t)).toBe(want);
  });

  it("splits links off the text, stopping at quotes, brackets and a closing parenthesis", () => {
    expect(splitLinks('see (https://a.example/x?y=1) and "http://b.example"!')).toEqual([
      { text: "see (", link: false },
      { text: "https://a.example/x?y=1", link: true },
      { text: ') and "', link: false },
      { text: "http://b.example", link: true },
      { text: '"!', link: false },
    ]);
    expect(splitLinks("no links, ftp://x")).toEqual([{ text: "no links, ftp://x", link: false }]);
    expect(firstLink('see (https://a.example/x?y=1) and "http://b.example"!')).toBe("https://a.example/x?y=1");
    expect(firstLink("no links, ftp://x")).toBeNull();
  });
});

describe("poll card", () => {
  const answers = (mine: string[], votes: number[] = [0, 0, 0]): PollChoice[] =>
    ["a", "b", "c"].map((id, i) => ({ id, text: id.toUpperCase(), votes: votes[i], mine: mine.includes(id) }));
  const poll = (over: Partial<PollBody>): PollBody => ({
    type: "poll",
    question: "Q",
    answers: answers([]),
    ended: false,
    disclosed: true,
    total: 0,
    max: 1,
    ...over,
  });

  it.each([
    [["a", "b"], "c", 2, ["b", "c"]],
    [["a", "b"], "a", 2, ["b"]],
    [["a"], "b", 2, ["a", "b"]],
    [["a"], "b", 1, ["b"]],
    [["a"], "a", 1, ["a"]],
    [[], "c", 3, ["c"]],
  ])("choice %j, click %s with max %d sends %j", (choice, click, max, want) => {
    expect(nextChoice(choice, click, max)).toEqual(want);
  });

  it("reads the choice from the answers marked as mine", () => {
    expect(currentChoice(poll({ answers: answers(["a", "c"]) }))).toEqual(["a", "c"]);
  });

  it.each([
    ["ended", { ended: true, total: 5 }, true, "Final result · 5 votes"],
    ["disclosed, not voted", { total: 2 }, false, "2 votes"],
    ["disclosed, voted", { answers: answers(["a"]), total: 2 }, true, "2 votes"],
    ["undisclosed, not voted", { disclosed: false, total: 3 }, false, "3 votes"],
    ["undisclosed, voted", { disclosed: false, answers: answers(["b"]), total: 3 }, false, "Results are shown when the poll ends"],
    ["undisclosed, ended", { disclosed: false, ended: true, total: 3 }, true, "Final result · 3 votes"],
  ])("%s: results %s, footer %s", (_name, over, results, footer) => {
    const p = poll(over as Partial<PollBody>);
    expect(showsResults(p)).toBe(results);
    expect(pollFooter(p)).toBe(footer);
  });
});

describe("location", () => {
  const loc = (over: Partial<LocationBody>): LocationBody => ({
    type: "location",
    geo: "geo:0,0",
    description: null,
    live: false,
    until: null,
    updated: null,
    ...over,
  });

  it.each([
    ["geo:51.5,-0.12", { lat: 51.5, lon: -0.12 }],
    ["geo:-33.8688,151.2093;u=35", { lat: -33.8688, lon: 151.2093 }],
    ["geo:10,20", { lat: 10, lon: 20 }],
    ["geo:abc", null],
    ["51.5,-0.12", null],
  ])("reads %s", (geo, want) => {
    expect(parseGeo(geo)).toEqual(want);
  });

  it("ends a live share only after its end time", () => {
    expect(liveEnded(loc({ live: true, until: 1000 }), 1001)).toBe(true);
    expect(liveEnded(loc({ live: true, until: 1000 }), 999)).toBe(false);
    expect(liveEnded(loc({ live: true, until: null }), 1e15)).toBe(false);
    expect(liveEnded(loc({ live: false, until: 1000 }), 1001)).toBe(false);
  });

  it("opens the map with the marker and the centred zoom-16 fragment, numbers unrounded", () => {
    const url = new URL(mapUrl(51.501234567, -0.12));
    expect(url.searchParams.get("mlat")).toBe("51.501234567");
    expect(url.searchParams.get("mlon")).toBe("-0.12");
    expect(url.hash).toBe("#map=16/51.501234567/-0.12");
  });
});

describe("media sizes", () => {
  it.each([
    [4000, 100, 2.2],
    [100, 4000, 0.5],
    [null, null, 4 / 3],
    [800, 600, 4 / 3],
  ])("%s x %s is drawn with aspect %s", (w, h, want) => {
    expect(thumbAspect(w, h)).toBeCloseTo(want);
  });

  it("asks 720 px of a JPEG and the whole file of a GIF or WebP", () => {
    installFakeShell();
    expect(thumbUrl("k", "image/jpeg")).toBe("media://localhost/k?s=720&m=image%2Fjpeg");
    expect(thumbUrl("k", "image/gif")).toBe("media://localhost/k?m=image%2Fgif");
    expect(thumbUrl("k", "image/webp")).toBe("media://localhost/k?m=image%2Fwebp");
    expect(thumbUrl("k", null)).toBe("media://localhost/k?s=720");
  });

  it("clamps the viewer's zoom: out from 1 gives 80 %, then 64 %, never under 25 % nor over 800 %", () => {
    expect(Math.round(clampZoom(1 / 1.25) * 100)).toBe(80);
    expect(Math.round(clampZoom(1 / 1.25 / 1.25) * 100)).toBe(64);
    expect(clampZoom(0.1)).toBe(0.25);
    expect(clampZoom(20)).toBe(8);
  });
});

describe("voice bars", () => {
  it("samples 48 bars and scales them to the loudest value", () => {
    const bars = voiceBars([0.1, 0.2, 0.4]);
    expect(bars).toHaveLength(48);
    expect(bars[0]).toBeCloseTo(0.25);
    expect(bars[47]).toBeCloseTo(1);
  });
  it("never divides by less than 0.01, and has a calm default without a waveform", () => {
    expect(voiceBars([0, 0.001])[47]).toBeCloseTo(0.1);
    const d = voiceBars([]);
    expect(d).toHaveLength(48);
    expect(d[0]).toBeCloseTo(0.3);
    expect(d.every((v) => v >= 0.3 && v <= 0.55)).toBe(true);
  });
});

describe("message menu", () => {
  const acts = { inThread: false, canPin: true, canRedactOthers: false };
  it.each<[string, Partial<MessageItem>, typeof acts, string[]]>([
    ["someone else's message", {}, acts, ["reply", "thread", "copy", "link", "pin"]],
    ["an own editable message", { isOwn: true, editable: true }, acts, ["reply", "thread", "edit", "copy", "link", "pin", "delete"]],
    ["a local echo", { isOwn: true, editable: true, eventId: null }, acts, ["edit", "copy", "delete"]],
    ["a message in a thread", { inThread: true }, acts, ["reply", "copy", "link", "pin"]],
    ["a message of others for a moderator", {}, { ...acts, canPin: false, canRedactOthers: true }, ["reply", "thread", "copy", "link", "delete"]],
    ["an image without caption", { body: { type: "image", media: "k", thumb: null, width: null, height: null, caption: null, htmlCaption: null, name: "a.png", sticker: false, mime: null } }, acts, ["reply", "thread", "link", "pin"]],
    ["a quoted reply whose text is only the quote", { body: text("> quote\n\n"), plain: null }, acts, ["reply", "thread", "link", "pin"]],
  ])("%s offers %j", (_name, over, a, want) => {
    expect(menuEntries(msg("m", over), a)).toEqual(want);
  });
});

describe("conversation rules", () => {
  it.each([
    [["Ann"], "Ann is typing…"],
    [["Ann", "Bob"], "Ann, Bob are typing…"],
    [["Ann", "Bob", "Cy"], "Ann, Bob and others are typing…"],
  ])("typing %j reads %s", (users, want) => {
    expect(typingLine(users)).toBe(want);
  });

  it("finds the newest own editable message", () => {
    const items = [msg("a", { isOwn: true, editable: true }), msg("b", { isOwn: true, editable: false }), msg("c")];
    expect(lastOwnEditable(items)?.id).toBe("a");
    expect(lastOwnEditable([msg("c")])).toBeNull();
  });

  it("steps through the pins and shows 'Pinned message' for one not loaded", () => {
    const items = [msg("a", { body: text("hello") })];
    expect(bannerEntry([], 0, items)).toBeNull();
    expect(bannerEntry(["$a"], 5, items)).toEqual({ id: "$a", text: "Alice: hello", position: null });
    expect(bannerEntry(["$a", "$x"], 1, items)).toEqual({ id: "$x", text: "Pinned message", position: "2/2" });
    expect(bannerEntry(["$a", "$x"], 2, items)?.position).toBe("1/2");
  });
});

describe("reuseUnchanged", () => {
  it("keeps the old object of an unchanged item and takes the new one of a changed item", () => {
    const a = msg("a");
    const b = msg("b");
    const next = reuseUnchanged([a, b], [msg("a"), msg("b", { edited: true }), msg("c")]);
    expect(next[0]).toBe(a);
    expect(next[1]).not.toBe(b);
    expect((next[1] as MessageItem).edited).toBe(true);
    expect(next.map((i) => i.id)).toEqual(["a", "b", "c"]);
  });
  it("sees changes deep inside an item", () => {
    const a = msg("a", { reactions: [{ key: "👍", count: 1, mine: false, senders: ["@b:x"] }] });
    const changed = msg("a", { reactions: [{ key: "👍", count: 2, mine: true, senders: ["@b:x", "@me:x"] }] });
    expect(reuseUnchanged([a], [changed])[0]).toBe(changed);
  });
  it("gives back the held list when the new one equals it", () => {
    const held = [msg("a"), msg("b")];
    expect(reuseUnchanged(held, [msg("a"), msg("b")])).toBe(held);
    expect(reuseUnchanged(held, [msg("a")])).not.toBe(held);
    expect(reuseUnchanged(held, [msg("b"), msg("a")])).not.toBe(held);
  });
  it("sees a change in any field of a message", () => {
    const held = msg("a", { replyTo: { eventId: "$z", sender: "Zoe", text: "hi" }, thread: { count: 1, latestSender: null, latestText: null } });
    const other: Record<string, unknown> = { kind: "state", body: text("other"), reactions: [{ key: "x", count: 1, mine: false, senders: [] }], readBy: [{ userId: "@b:x", avatar: null, name: "B" }], replyTo: null, thread: null, status: "failed" };
    for (const key of Object.keys(held)) {
      if (key === "id") continue;
      const value = (held as Record<string, unknown>)[key];
      const changed = { ...held, [key]: key in other ? other[key] : typeof value === "boolean" ? !value : typeof value === "number" ? value + 1 : `${String(value)}!` } as TimelineItem;
      expect(reuseUnchanged([held], [changed])[0], key).toBe(changed);
      expect(reuseUnchanged([held], [{ ...held }])[0], key).toBe(held);
    }
    const body = text("hello", { html: "<b>hello</b>" });
    for (const [key, value] of Object.entries(body)) {
      const changed = msg("a", { body: { ...body, [key]: typeof value === "boolean" ? !value : `${String(value)}!` } as MessageBody });
      expect(reuseUnchanged([msg("a", { body })], [changed])[0], `body.${key}`).toBe(changed);
    }
  });
  it("finds the old objects of items that moved: older items put in front, one taken out", () => {
    const [a, b, c, d] = ["a", "b", "c", "d"].map((id) => msg(id));
    const next = reuseUnchanged([a, b, c, d], [msg("y"), msg("z"), msg("a"), msg("c"), msg("d", { edited: true }), msg("b")]);
    expect(next.map((i) => i.id)).toEqual(["y", "z", "a", "c", "d", "b"]);
    expect(next[2]).toBe(a);
    expect(next[3]).toBe(c);
    expect(next[4]).not.toBe(d);
    expect(next[5]).toBe(b);
  });
  it.each<[string, unknown, unknown, boolean]>([
    ["equal nested records", { a: 1, b: [{ c: null }, "x"] }, { b: [{ c: null }, "x"], a: 1 }, true],
    ["a key only on the right", { a: 1 }, { a: 1, b: null }, false],
    ["a key only on the left", { a: 1, b: null }, { a: 1 }, false],
    ["the same count of other keys", { a: 1 }, { b: 1 }, false],
    ["null and a record", { a: null }, { a: {} }, false],
    ["an array and a record with its keys", { a: ["x"] }, { a: { 0: "x" } }, false],
    ["arrays of other lengths", [1, 2], [1, 2, 3], false],
    ["the empty key", { "": 1 }, { "": 2 }, false],
  ])("compares JSON values: %s", (_, x, y, same) => {
    expect(sameJson(x, y)).toBe(same);
    expect(sameJson(y, x)).toBe(same);
  });
});
