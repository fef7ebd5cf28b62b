import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { summary } from "../test/rooms";
import { msg, text } from "../test/timeline";
import type { DragDropEvent } from "../lib/shell";
import type { RoomSummary, TimelineItem } from "../lib/types";
import { TooltipProvider } from "../ui/tooltip";
import { ConversationView, type ConversationViewProps } from "./ConversationView";
import { ViewCache, ViewCloseTimers } from "./timeline/viewCache";

const ROOM = "!r:example.org";
let shell: FakeShell;
let drop: ((e: DragDropEvent) => void) | null;
let pins: string[];

beforeEach(() => {
  drop = null;
  pins = [];
  shell = installFakeShell();
  shell.onDragDrop = async (h) => {
    drop = h;
    return () => {
      drop = null;
    };
  };
  for (const cmd of ["open_view", "close_view", "mark_read", "start_call", "save_media"]) shell.on(cmd, () => null);
  shell.on("members", () => []).on("pinned_ids", () => pins);
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  Element.prototype.scrollTo = vi.fn();
  Element.prototype.scrollIntoView = vi.fn();
});

afterEach(() => {
  cleanup();
  for (const t of ViewCloseTimers.values()) clearTimeout(t);
  ViewCloseTimers.clear();
  ViewCache.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount(room: RoomSummary, props: Partial<ConversationViewProps> = {}) {
  const onOpenRoom = vi.fn();
  const onFocusDone = vi.fn();
  const utils = render(
    <TooltipProvider>
      <ConversationView room={room} onOpenRoom={onOpenRoom} onFocusDone={onFocusDone} {...props} />
    </TooltipProvider>,
  );
  await act(async () => {});
  return { ...utils, onOpenRoom, onFocusDone };
}

const headerLine = () => document.querySelector('[data-slot="header-line"]')!.textContent;
const emit = (items: TimelineItem[], viewId = ROOM) => act(() => shell.emit("timeline", { viewId, items }));

describe("ConversationView header", () => {
  it("reads ' members' before the details arrive, then the count", async () => {
    let answer: (v: unknown) => void = () => {};
    shell.on("room_info", () => new Promise((r) => (answer = r)));
    await mount(summary(ROOM));
    expect(headerLine()).toBe(" members");
    await act(async () => answer({ joinedMembers: 4, canPin: false, canRedactOthers: false }));
    expect(headerLine()).toBe("4 members");
  });

  it("shows who types in this room only, naming at most two", async () => {
    shell.on("room_info", () => Promise.reject("nope"));
    await mount(summary(ROOM, { topic: "Topic" }));
    expect(headerLine()).toBe("Topic");
    act(() => shell.emit("typing", { roomId: ROOM, users: ["Ann", "Bob"] }));
    expect(headerLine()).toBe("Ann, Bob are typing…");
    act(() => shell.emit("typing", { roomId: "!other:x", users: ["Zed"] }));
    expect(headerLine()).toBe("Ann, Bob are typing…");
    act(() => shell.emit("typing", { roomId: ROOM, users: ["Ann", "Bob", "Cy"] }));
    expect(headerLine()).toBe("Ann, Bob and others are typing…");
    act(() => shell.emit("typing", { roomId: ROOM, users: [] }));
    expect(headerLine()).toBe("Topic");
  });

  it.each([
    [false, "Voice call", true],
    [false, "Video call", false],
    [true, "Join call", false],
  ])("with a call %s, '%s' starts one with voice %s", async (hasCall, label, voice) => {
    shell.on("room_info", () => Promise.reject("nope"));
    document.documentElement.classList.add("dark");
    await mount(summary(ROOM, { hasCall }));
    fireEvent.click(screen.getByLabelText(label));
    expect(shell.commands("start_call").map((c) => c.args)).toEqual([
      { roomId: ROOM, url: "https://call.element.io", dark: true, voice },
    ]);
    expect(screen.getByLabelText(label).getAttribute("aria-pressed")).toBe(String(hasCall));
  });

  it("opens one side panel at a time", async () => {
    shell.on("room_info", () => Promise.reject("nope"));
    await mount(summary(ROOM));
    fireEvent.click(screen.getByLabelText("Pinned messages"));
    await act(async () => {});
    expect(document.querySelector('[data-slot="side-panel"]')!.getAttribute("data-panel")).toBe("pinned");
    expect(shell.commands("open_view").map((c) => c.args.viewId)).toEqual([ROOM, `${ROOM}|pinned`]);
    await emit([], `${ROOM}|pinned`);
    expect(screen.getByText("No pinned messages yet. Pin one from its ⋯ menu.")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Threads"));
    expect(screen.getByLabelText("Threads").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByLabelText("Pinned messages").getAttribute("aria-pressed")).toBe("false");
    expect(shell.commands("close_view").map((c) => c.args.viewId)).toEqual([`${ROOM}|pinned`]);
    fireEvent.click(screen.getByLabelText("Threads"));
    expect(screen.getByLabelText("Threads").getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByLabelText("Room info"));
    expect(document.querySelector('[data-slot="side-panel"]')!.getAttribute("data-panel")).toBe("info");
  });
});

describe("ConversationView pins and jumps", () => {
  beforeEach(() => {
    shell.on("room_info", () => ({ joinedMembers: 2, canPin: true, canRedactOthers: false }));
  });

  it("shows one pin without a counter and opens the room around a pin that is not loaded", async () => {
    pins = ["$far"];
    const { onOpenRoom } = await mount(summary(ROOM));
    await emit([msg("a", { body: text("hello") })]);
    const banner = document.querySelector('[data-slot="pinned-banner"]')!;
    expect(banner.textContent).toBe("Pinned message");
    fireEvent.click(screen.getByLabelText("Next pinned message"));
    expect(banner.textContent).toBe("Pinned message");
    fireEvent.click(screen.getByText("Pinned message"));
    expect(onOpenRoom).toHaveBeenCalledWith(`${ROOM}#$far`);
  });

  it("reads the pins again 400 ms after the list last changed its length", async () => {
    vi.useFakeTimers();
    await mount(summary(ROOM));
    await act(async () => vi.advanceTimersByTime(500));
    const before = shell.commands("pinned_ids").length;
    pins = ["$a"];
    await emit([msg("a", { body: text("hello") })]);
    await emit([msg("a", { body: text("hello") }), msg("b")]);
    await act(async () => vi.advanceTimersByTime(399));
    expect(shell.commands("pinned_ids")).toHaveLength(before);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.commands("pinned_ids")).toHaveLength(before + 1);
    expect(document.querySelector('[data-slot="pinned-banner"]')!.textContent).toBe("Alice: hello");
  });

  it("replays the highlight of a drawn event, even one highlighted a moment before", async () => {
    await mount(summary(ROOM));
    await emit([msg("orig"), msg("reply", { replyTo: { eventId: "$orig", sender: "Alice", text: "orig" } })]);
    const target = document.getElementById("ev-$orig")!;
    const quote = document.querySelector('[data-slot="reply-preview"]')!;
    fireEvent.click(quote);
    expect(target.classList.contains("flash")).toBe(true);
    const remove = vi.spyOn(target.classList, "remove");
    fireEvent.click(quote);
    expect(remove).toHaveBeenCalledWith("flash");
    expect(target.classList.contains("flash")).toBe(true);
    expect(target.scrollIntoView).toHaveBeenCalledWith({ behavior: "smooth", block: "center" });
  });

  it("shows an earlier event in its own view with the bar that leads back", async () => {
    const { onFocusDone } = await mount(summary(ROOM), { focusEvent: "$old" });
    expect(shell.commands("open_view").map((c) => c.args)).toEqual([
      { viewId: `${ROOM}|event|$old`, roomId: ROOM, kind: "event", target: "$old" },
    ]);
    expect(screen.getByText("Viewing an earlier message")).toBeTruthy();
    fireEvent.click(screen.getByText("Back to latest"));
    expect(onFocusDone).toHaveBeenCalled();
  });
});

describe("ConversationView and its composer", () => {
  it("hands a message's reply and edit actions to the composer, and the newest own message for ↑", async () => {
    shell.on("room_info", () => Promise.reject("nope"));
    await mount(summary(ROOM));
    await emit([msg("theirs", { body: text("question") }), msg("mine", { isOwn: true, editable: true, body: text("my answer") })]);
    fireEvent.pointerEnter(document.getElementById("ev-$theirs")!);
    fireEvent.click(screen.getByLabelText("Reply"));
    expect(await screen.findByText("Replying to Alice")).toBeTruthy();
    // Up in an empty composer edits the newest own editable message.
    const field = document.querySelector('footer[data-slot="composer"] textarea') as HTMLTextAreaElement;
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(await screen.findByText("Editing")).toBeTruthy();
  });
});

describe("ConversationView media and drops", () => {
  beforeEach(() => {
    shell.on("room_info", () => Promise.reject("nope"));
  });

  it("opens an image in the viewer, zooms it, saves it, and closes on Escape", async () => {
    shell.on("plugin:dialog|save", () => "/home/me/cat.png");
    await mount(summary(ROOM));
    await emit([
      msg("img", {
        body: { type: "image", media: "k", thumb: null, width: 1, height: 1, caption: null, htmlCaption: null, name: "cat.png", sticker: false, mime: "image/png" },
      }),
    ]);
    fireEvent.click(screen.getByAltText("cat.png"));
    const viewer = document.querySelector('[data-slot="media-viewer"]')!;
    expect(viewer.querySelector("img")!.getAttribute("src")).toBe("media://localhost/k?m=image%2Fpng");
    fireEvent.click(screen.getByLabelText("Zoom out"));
    fireEvent.click(screen.getByLabelText("Zoom out"));
    expect(viewer.querySelector('[data-slot="zoom"]')!.textContent).toBe("64%");
    fireEvent.wheel(viewer.querySelector("img")!.parentElement!, { deltaY: -1 });
    expect(viewer.querySelector('[data-slot="zoom"]')!.textContent).toBe("70%");
    fireEvent.click(screen.getByLabelText("Save"));
    await act(async () => {});
    expect(shell.commands("save_media").map((c) => c.args)).toEqual([{ token: "k", path: "/home/me/cat.png" }]);
    fireEvent.click(viewer.querySelector('[data-slot="media-viewer-bar"]')!);
    expect(document.querySelector('[data-slot="media-viewer"]')).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector('[data-slot="media-viewer"]')).toBeNull();
  });

  it("covers the conversation while files are dragged over it", async () => {
    await mount(summary(ROOM, { name: "Lobby" }));
    act(() => drop!({ type: "enter", paths: ["/tmp/a.png"] }));
    expect(screen.getByText("Drop to send to Lobby")).toBeTruthy();
    act(() => drop!({ type: "leave" }));
    expect(screen.queryByText("Drop to send to Lobby")).toBeNull();
    act(() => drop!({ type: "over" }));
    act(() => drop!({ type: "drop", paths: ["/home/me/pictures/a.png"] }));
    expect(screen.queryByText("Drop to send to Lobby")).toBeNull();
    // The dropped file waits in the composer's attachments.
    expect(await screen.findByText("a.png")).toBeTruthy();
  });

  it("for an invitation opens no timeline and takes no drops", async () => {
    shell.on("leave_room", () => null);
    await mount(summary(ROOM, { isInvite: true }));
    expect(shell.commands("open_view")).toHaveLength(0);
    expect(shell.commands("room_info")).toHaveLength(0);
    expect(drop).toBeNull();
  });
});
