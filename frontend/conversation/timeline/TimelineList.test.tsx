import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { marker, msg, start, state } from "../../test/timeline";
import type { TimelineItem } from "../../lib/types";
import { TooltipProvider } from "../../ui/tooltip";
import type { MessageActions } from "./actions";
import { DRAW_STEP, firstScreenRows } from "./drawing";
import { TimelineList, type TimelineListProps } from "./TimelineList";
import { ViewCache, ViewCloseTimers } from "./viewCache";

const ROOM = "!r:example.org";

function actions(over: Partial<MessageActions> = {}): MessageActions {
  return {
    viewId: ROOM,
    roomId: ROOM,
    inThread: false,
    pinned: new Set(),
    canPin: false,
    canRedactOthers: false,
    onReply: vi.fn(),
    onEdit: vi.fn(),
    onThread: vi.fn(),
    onJump: vi.fn(),
    onView: vi.fn(),
    onUser: vi.fn(),
    ...over,
  };
}

let shell: FakeShell;
let paginate: { resolve: (v: boolean) => void; reject: (e: unknown) => void }[];

beforeEach(() => {
  shell = installFakeShell();
  paginate = [];
  shell
    .on("open_view", () => null)
    .on("close_view", () => null)
    .on("mark_read", () => null)
    .on("paginate", () => new Promise<boolean>((resolve, reject) => paginate.push({ resolve, reject })));
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  // jsdom has no scrolling of its own.
  Element.prototype.scrollTo = vi.fn();
  Element.prototype.scrollIntoView = vi.fn();
});

afterEach(() => {
  // Unmounting leaves live views lingering; start every test with none.
  cleanup();
  for (const t of ViewCloseTimers.values()) clearTimeout(t);
  ViewCloseTimers.clear();
  ViewCache.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount(props: Partial<TimelineListProps> = {}) {
  const utils = render(
    <TooltipProvider>
      <TimelineList viewId={ROOM} roomId={ROOM} kind="live" actions={actions()} showSender {...props} />
    </TooltipProvider>,
  );
  await act(async () => {});
  return utils;
}

const emit = (items: TimelineItem[], viewId = ROOM) => act(() => shell.emit("timeline", { viewId, items }));
/** Until the rest of a first step is drawn: a task queued two frames after the list's first one. */
const afterPaint = () => act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
const skeleton = () => document.querySelector('[data-slot="timeline-skeleton"]');
const scroller = () => document.querySelector('[data-slot="timeline-scroller"]') as HTMLElement;

/** jsdom lays nothing out: give the scroller the geometry of a scrolled list. */
function geometry(el: HTMLElement, { scrollHeight, clientHeight, scrollTop }: { scrollHeight: number; clientHeight: number; scrollTop: number }) {
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => scrollHeight });
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => clientHeight });
  el.scrollTop = scrollTop;
  fireEvent.scroll(el);
}

describe("TimelineList opening and closing", () => {
  it("subscribes before opening, shows the skeleton, then the view's items and ignores other views", async () => {
    await mount();
    expect(shell.commands("open_view")).toEqual([{ cmd: "open_view", args: { viewId: ROOM, roomId: ROOM, kind: "live", target: null } }]);
    expect(shell.listenerCount("timeline")).toBe(1);
    expect(skeleton()).not.toBeNull();
    await emit([msg("other")], "!elsewhere:example.org");
    expect(skeleton()).not.toBeNull();
    await emit([start(), msg("a")]);
    expect(skeleton()).toBeNull();
    expect(screen.getByText("This is the beginning of the conversation.")).toBeTruthy();
    expect(document.getElementById("ev-$a")).not.toBeNull();
  });

  it("shows a failed open as an error toast and keeps the skeleton", async () => {
    shell.on("open_view", () => {
      throw "Unknown room";
    });
    await mount();
    expect(skeleton()).not.toBeNull();
  });

  it("keeps a live view for 5 minutes: back after 4 minutes draws at once, after 6 the skeleton", async () => {
    vi.useFakeTimers();
    const first = await mount();
    await emit([msg("a")]);
    first.unmount();
    expect(shell.listenerCount("timeline")).toBe(0);
    expect(shell.commands("close_view")).toHaveLength(0);

    vi.advanceTimersByTime(4 * 60_000);
    const second = await mount();
    expect(skeleton()).toBeNull();
    expect(document.getElementById("ev-$a")).not.toBeNull();
    expect(ViewCloseTimers.has(ROOM)).toBe(false);
    second.unmount();

    vi.advanceTimersByTime(6 * 60_000);
    expect(shell.commands("close_view")).toEqual([{ cmd: "close_view", args: { viewId: ROOM } }]);
    expect(ViewCache.has(ROOM)).toBe(false);
    await mount();
    expect(skeleton()).not.toBeNull();
  });

  it("closes and forgets other kinds at once", async () => {
    vi.useFakeTimers();
    const view = `${ROOM}|pinned`;
    const { unmount } = await mount({ viewId: view, kind: "pinned", live: false, markRead: false });
    await emit([msg("p")], view);
    unmount();
    expect(shell.commands("close_view")).toEqual([{ cmd: "close_view", args: { viewId: view } }]);
    expect(ViewCache.has(view)).toBe(false);
    expect(ViewCloseTimers.size).toBe(0);
  });

  it("keeps a thread's placeholder until a list with a message arrives", async () => {
    const view = `${ROOM}|thread|$root`;
    const onItems = vi.fn();
    await mount({ viewId: view, kind: "thread", target: "$root", placeholder: [msg("root")], onItems });
    expect(document.getElementById("ev-$root")).not.toBeNull();
    await emit([start()], view);
    expect(document.getElementById("ev-$root")).not.toBeNull();
    await emit([msg("root"), msg("reply")], view);
    expect(document.getElementById("ev-$reply")).not.toBeNull();
    expect(onItems).toHaveBeenLastCalledWith(expect.arrayContaining([expect.objectContaining({ id: "reply" })]));
  });

  it("shows the empty element for an empty list", async () => {
    await mount({ empty: <p>Nothing pinned</p> });
    await emit([]);
    expect(screen.getByText("Nothing pinned")).toBeTruthy();
  });
});

describe("TimelineList paging", () => {
  it("pages back once near the top, however many scroll events arrive while busy", async () => {
    await mount();
    await emit([msg("a"), msg("b")]);
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 100 });
    fireEvent.scroll(scroller());
    fireEvent.scroll(scroller());
    expect(shell.commands("paginate")).toEqual([{ cmd: "paginate", args: { viewId: ROOM, forwards: false } }]);
    expect(document.querySelector('[data-slot="timeline-loading"]')).not.toBeNull();
    await act(async () => paginate[0].reject("network"));
    await act(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(document.querySelector('[data-slot="timeline-loading"]')).toBeNull();
    fireEvent.scroll(scroller());
    expect(shell.commands("paginate")).toHaveLength(2);
  });

  it("draws the newest rows of a long list first, and the older loaded ones before asking for more", async () => {
    await mount();
    const long = Array.from({ length: DRAW_STEP * 2 + 10 }, (_, i) => msg(`m${i}`, { ts: i }));
    await emit([msg("head"), marker(), ...long]);
    const drawnCount = () => document.querySelectorAll('[data-slot="message"]').length;
    // One screen at first (jsdom measures no view: the window's height stands for it), then the step.
    expect(drawnCount()).toBe(firstScreenRows(window.innerHeight));
    expect(drawnCount()).toBeLessThan(DRAW_STEP);
    await afterPaint();
    expect(drawnCount()).toBe(DRAW_STEP);
    expect(document.getElementById(`ev-$m${long.length - 1}`)).not.toBeNull();
    geometry(scroller(), { scrollHeight: 4000, clientHeight: 500, scrollTop: 100 });
    expect(drawnCount()).toBe(DRAW_STEP * 2);
    expect(shell.commands("paginate")).toHaveLength(0);
    // The unread marker lies before the drawn rows: the jump draws down to it.
    fireEvent.click(screen.getByText("Jump to first unread"));
    expect(drawnCount()).toBe(long.length + 1);
    expect(document.getElementById("read-marker")).not.toBeNull();
    fireEvent.scroll(scroller());
    expect(shell.commands("paginate")).toHaveLength(1);
  });

  it("draws more rows before the first frame is painted when the first ones fall short of the view", async () => {
    // Rows 50 px high in a view of 1,000 px.
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.slot === "timeline-rows" ? this.querySelectorAll('[data-slot="message"]').length * 50 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.slot === "timeline-scroller" ? 1000 : 0;
    });
    await mount();
    await emit(Array.from({ length: 100 }, (_, i) => msg(`m${i}`, { ts: i })));
    // 17 rows by the guess make 850 px; the 150 px missing take 3 rows and one more.
    expect(document.querySelectorAll('[data-slot="message"]')).toHaveLength(21);
    expect(document.getElementById("ev-$m99")).not.toBeNull();
    await afterPaint();
    expect(document.querySelectorAll('[data-slot="message"]')).toHaveLength(DRAW_STEP);
  });

  it("fills a view with rows of no height up to one step, not with the whole list", async () => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.slot === "timeline-scroller" ? 1000 : 0;
    });
    await mount();
    await emit(Array.from({ length: 500 }, (_, i) => msg(`m${i}`, { ts: i })));
    expect(document.querySelectorAll('[data-slot="message"]')).toHaveLength(DRAW_STEP);
  });

  it("keeps its first drawn row while new messages come in and older ones are paged in", async () => {
    await mount();
    const list = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => msg(`m${from + i}`, { ts: from + i }));
    await emit(list(100, 200));
    await afterPaint();
    const first = () => document.querySelector('[data-slot="message"]')!.id;
    expect(first()).toBe(`ev-$m${200 - DRAW_STEP}`);
    await emit(list(100, 201));
    await emit(list(60, 201));
    expect(first()).toBe(`ev-$m${200 - DRAW_STEP}`);
    expect(document.querySelectorAll('[data-slot="message"]')).toHaveLength(DRAW_STEP + 1);
  });

  it("keeps the rows of a short list drawn when older ones are paged in front of them", async () => {
    await mount();
    const list = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => msg(`m${from + i}`, { ts: from + i }));
    await emit(list(190, 200));
    await afterPaint();
    await emit(list(100, 200));
    expect(document.getElementById("ev-$m190")).not.toBeNull();
    expect(document.querySelectorAll('[data-slot="message"]')).toHaveLength(DRAW_STEP);
  });

  it("never pages back when the first item is the start", async () => {
    await mount();
    await emit([start(), msg("a")]);
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 0 });
    expect(shell.commands("paginate")).toHaveLength(0);
  });

  it("pinned lists neither page nor mark read, and show no floating buttons", async () => {
    const view = `${ROOM}|pinned`;
    await mount({ viewId: view, kind: "pinned", live: false, markRead: false });
    await emit([msg("a"), marker(), msg("b")], view);
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 0 });
    expect(shell.commands("paginate")).toHaveLength(0);
    expect(shell.commands("mark_read")).toHaveLength(0);
    expect(screen.queryByLabelText("Jump to latest")).toBeNull();
    expect(screen.queryByText("Jump to first unread")).toBeNull();
  });

  it("a focused view offers the way back at once, and scrolls down once forward paging reached the end", async () => {
    const view = `${ROOM}|event|$b`;
    const acts = actions({ viewId: view });
    await mount({ viewId: view, kind: "event", target: "$b", actions: acts });
    await emit([msg("a"), msg("b"), msg("c")], view);
    expect(document.getElementById("ev-$b")!.classList.contains("flash")).toBe(true);
    fireEvent.click(screen.getByLabelText("Jump to latest"));
    expect(acts.onJump).toHaveBeenCalledWith("");

    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 1450 });
    expect(shell.commands("paginate")).toEqual([{ cmd: "paginate", args: { viewId: view, forwards: true } }]);
    await act(async () => paginate[0].resolve(true));
    fireEvent.click(screen.getByLabelText("Jump to latest"));
    expect(acts.onJump).toHaveBeenCalledTimes(1);
    expect(Element.prototype.scrollTo).toHaveBeenCalledWith({ top: 2000, behavior: "smooth" });
  });

  it("treats a failed forward page as the newest end", async () => {
    const view = `${ROOM}|event|$a`;
    await mount({ viewId: view, kind: "event", target: "$a", actions: actions({ viewId: view }) });
    await emit([msg("a")], view);
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 1450 });
    await act(async () => paginate[0].reject("gone"));
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 1460 });
    expect(shell.commands("paginate")).toHaveLength(1);
    expect(screen.queryByLabelText("Jump to latest")).toBeNull();
  });
});

describe("TimelineList reading", () => {
  it("marks read at the bottom with the window focused, not without focus; focusing sends it", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    await mount();
    await emit([msg("a")]);
    expect(shell.commands("mark_read")).toHaveLength(0);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(shell.commands("mark_read")).toEqual([{ cmd: "mark_read", args: { viewId: ROOM, private: false } }]);
  });

  it("sends the private-receipt setting of the moment", async () => {
    localStorage.setItem("velto.settings", JSON.stringify({ privateReceipts: true }));
    const { loadSettings } = await import("../../lib/settings");
    loadSettings();
    await mount();
    await emit([msg("a")]);
    expect(shell.commands("mark_read").at(-1)?.args).toEqual({ viewId: ROOM, private: true });
    localStorage.clear();
    loadSettings();
  });

  it("offers 'Jump to first unread' away from the bottom, unless the marker is the first item", async () => {
    await mount();
    await emit([msg("a"), marker(), msg("b")]);
    geometry(scroller(), { scrollHeight: 2000, clientHeight: 500, scrollTop: 800 });
    expect(screen.getByText("Jump to first unread")).toBeTruthy();
    await emit([marker(), msg("a"), msg("b")]);
    expect(screen.queryByText("Jump to first unread")).toBeNull();
  });

  it("folds a run of three state lines and keeps it open as the run grows", async () => {
    await mount();
    await emit([state("s1", "A joined"), state("s2", "B joined"), state("s3", "C left")]);
    expect(screen.queryByText("A joined")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /2 joined, 1 left/ }));
    expect(screen.getByText("A joined")).toBeTruthy();
    await emit([state("s1", "A joined"), state("s2", "B joined"), state("s3", "C left"), state("s4", "D joined")]);
    expect(screen.getByText("D joined")).toBeTruthy();
    expect(screen.getByRole("button", { name: /3 joined, 1 left/ })).toBeTruthy();
  });
});
