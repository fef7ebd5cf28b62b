import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { summary } from "../test/rooms";
import { getSettings, updateSettings } from "../lib/settings";
import { applyTheme } from "../lib/theme";
import type { RoomSummary } from "../lib/types";
import { TooltipProvider } from "../ui/tooltip";
import { RoomList } from "./RoomList";
import { RoomRow } from "./RoomRow";
import { CHUNK_ROWS, ROW_PX, firstRows } from "./drawing";
import { SpacesRail } from "./SpacesRail";

const ME = { userId: "@me:example.org", deviceId: "D", displayName: "Me", avatar: null };

function list(rooms: RoomSummary[], loaded = true, space: { id: string; name: string } | null = null) {
  const callbacks = { onSelect: vi.fn(), onBrowseSpace: vi.fn(), onNewChat: vi.fn() };
  render(
    <TooltipProvider>
      <RoomList
        me={ME}
        rooms={rooms}
        loaded={loaded}
        selectedRoom={null}
        space={space}
        onSettings={() => {}}
        onSearch={() => {}}
        {...callbacks}
      />
    </TooltipProvider>,
  );
  return callbacks;
}

const rowIds = () => Array.from(document.querySelectorAll("[data-room-id]")).map((e) => e.getAttribute("data-room-id"));

describe("RoomList", () => {
  it("keeps the header and chips current across events: the invite count and the root's latest callbacks", () => {
    const props = (rooms: RoomSummary[], onSettings: () => void) => (
      <TooltipProvider>
        <RoomList me={ME} rooms={rooms} loaded selectedRoom={null} space={null} onSelect={() => {}} onSettings={onSettings}
          onSearch={() => {}} onNewChat={() => {}} onBrowseSpace={() => {}} />
      </TooltipProvider>
    );
    const first = vi.fn();
    const later = vi.fn();
    const { rerender } = render(props([summary("!a"), summary("!i", { isInvite: true })], first));
    expect(screen.getByRole("tab", { name: "Invites 1" })).toBeTruthy();
    rerender(props([summary("!a"), summary("!i", { isInvite: true }), summary("!j", { isInvite: true })], later));
    expect(screen.getByRole("tab", { name: "Invites 2" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(later).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });

  it("says it is syncing before the first event, and 'Nothing here.' after an empty one", () => {
    list([], false);
    expect(screen.getByText("Syncing your chats…")).toBeTruthy();
    document.body.innerHTML = "";
    list([], true);
    expect(screen.getByText("Nothing here.")).toBeTruthy();
  });

  it("offers the space's rooms when a space shows nothing", () => {
    const cb = list([summary("!a")], true, { id: "!space", name: "Team" });
    fireEvent.click(screen.getByText("Browse the space's rooms"));
    expect(cb.onBrowseSpace).toHaveBeenCalled();
    expect(screen.getByText("Team")).toBeTruthy();
    expect(screen.getByText("Space")).toBeTruthy();
  });

  it("shows the invites chip with its count, invites first, and a chip click toggles back to all", () => {
    list([summary("!a"), summary("!i1", { isInvite: true }), summary("!i2", { isInvite: true }), summary("!low", { lowPriority: true })]);
    expect(rowIds()).toEqual(["!i1", "!i2", "!a"]);
    const chip = screen.getByRole("tab", { name: "Invites 2" });
    fireEvent.click(chip);
    expect(rowIds()).toEqual(["!i1", "!i2"]);
    fireEvent.click(chip);
    expect(rowIds()).toEqual(["!i1", "!i2", "!a"]);
    fireEvent.click(screen.getByRole("tab", { name: "Low priority" }));
    expect(rowIds()).toEqual(["!low"]);
  });

  it("shows the sun while the page is dark and the moon otherwise, following the theme as it is applied", async () => {
    list([summary("!a")]);
    const toggle = screen.getByRole("button", { name: "Toggle dark mode" });
    const icon = () => (toggle.querySelector("svg")?.getAttribute("class") ?? "").match(/lucide-(sun-medium|moon-star)/)?.[1];
    expect(icon()).toBe("moon-star");
    // The root applies the stored theme to the page after the list has redrawn for the new settings.
    fireEvent.click(toggle);
    expect(getSettings().theme).toBe("dark");
    await act(async () => void applyTheme(getSettings()));
    expect(icon()).toBe("sun-medium");
    fireEvent.click(toggle);
    expect(getSettings().theme).toBe("light");
    await act(async () => void applyTheme(getSettings()));
    expect(icon()).toBe("moon-star");
    updateSettings({ theme: "system" });
  });

  it("has no invites chip without invites, and the text filter reaches low-priority rooms", () => {
    list([summary("!a", { name: "General" }), summary("!low", { name: "Lowly", lowPriority: true })]);
    expect(screen.queryByRole("tab", { name: /Invites/ })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("Filter chats"), { target: { value: "lwl" } });
    expect(rowIds()).toEqual(["!low"]);
  });
});

describe("RoomList with many rows", () => {
  const many = (n: number, over: (i: number) => Partial<RoomSummary> = () => ({})) =>
    Array.from({ length: n }, (_, i) => summary(`!r${i}`, { name: `Room ${i}`, ...over(i) }));
  const view = (rooms: RoomSummary[], selectedRoom: string | null = null) => (
    <TooltipProvider>
      <RoomList me={ME} rooms={rooms} loaded selectedRoom={selectedRoom} space={null} onSelect={() => {}} onSettings={() => {}}
        onSearch={() => {}} onNewChat={() => {}} onBrowseSpace={() => {}} />
    </TooltipProvider>
  );
  // The rows drawn, and the height the list's scroll area gives them and the rows still to come.
  const drawing = () => {
    const area = document.querySelector('[data-slot="room-list"]')!;
    const ids = rowIds();
    const spacer = area.lastElementChild?.hasAttribute("data-room-id") ? null : (area.lastElementChild as HTMLElement | null);
    return { ids, heightPx: ids.length * ROW_PX + (spacer ? parseFloat(spacer.style.height) : 0) };
  };
  /** Until the task queued after the next frame (a later chunk) has run. */
  const nextFrame = () => act(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const first = firstRows(window.innerHeight, -1);

  it("draws the rows of the view first and the others in chunks after it, the scroll height right throughout", async () => {
    const rooms = many(first + 2 * CHUNK_ROWS + 7);
    const all = rooms.map((r) => r.id);
    render(view(rooms));
    const firstRow = document.querySelector('[data-room-id="!r0"]');
    const steps = [drawing()];
    await act(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    // Nothing more comes in the frame that shows the first rows.
    steps.push(drawing());
    while (steps[steps.length - 1].ids.length < all.length && steps.length < 10) {
      await nextFrame();
      steps.push(drawing());
    }
    expect(steps.map((s) => s.ids.length)).toEqual([first, first, first + CHUNK_ROWS, first + 2 * CHUNK_ROWS, all.length]);
    for (const s of steps) {
      expect(s.ids).toEqual(all.slice(0, s.ids.length));
      expect(s.heightPx).toBe(all.length * ROW_PX);
    }
    // A row drawn in the first frame stays the same element when the others come in.
    expect(document.querySelector('[data-room-id="!r0"]')).toBe(firstRow);
  });

  it("goes on drawing while events keep coming, as they do while the account syncs", async () => {
    const rooms = many(first + 60);
    const { rerender } = render(view(rooms.slice(0, first + 50)));
    for (let i = 1; i <= 6; i++) {
      await act(() => new Promise((r) => requestAnimationFrame(() => r(null))));
      rerender(view(rooms.slice(0, first + 50 + i)));
    }
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(drawing().ids).toEqual(rooms.slice(0, first + 56).map((r) => r.id));
  });

  it("draws the selected room in the first frame however far down it is", () => {
    const rooms = many(first + CHUNK_ROWS + 50);
    render(view(rooms, `!r${first + CHUNK_ROWS}`));
    const { ids } = drawing();
    expect(ids).toContain(`!r${first + CHUNK_ROWS}`);
    expect(ids.length).toBeLessThan(rooms.length);
  });

  it("keeps every row drawn through later events, and draws in chunks again after the list shrank", async () => {
    const rooms = many(first + 30);
    const { rerender } = render(view(rooms));
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    expect(drawing().ids.length).toBe(rooms.length);
    const row = document.querySelector('[data-room-id="!r0"]');
    // An event changing one row redraws it in place and draws every row at once.
    rerender(view(rooms.map((r, i) => (i === rooms.length - 1 ? { ...r, preview: "new" } : r))));
    expect(drawing().ids.length).toBe(rooms.length);
    expect(document.querySelector('[data-room-id="!r0"]')).toBe(row);
    // An empty event, then the whole list again: the first screen, then the rest.
    rerender(view([]));
    rerender(view(rooms));
    expect(drawing()).toEqual({ ids: rooms.slice(0, first).map((r) => r.id), heightPx: rooms.length * ROW_PX });
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    expect(drawing().ids.length).toBe(rooms.length);
  });
});

describe("RoomRow", () => {
  it.each<[string, Partial<RoomSummary>, string]>([
    ["invitation", { isInvite: true, preview: "ignored" }, "Invitation"],
    ["preview", { preview: "Bob: hi", topic: "Topic" }, "Bob: hi"],
    ["topic", { topic: "Topic" }, "Topic"],
  ])("second line: %s", (_, over, text) => {
    render(<RoomRow room={summary("!r", over)} selected={false} onSelect={() => {}} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("draws the unread count badge and emphasis", () => {
    render(<RoomRow room={summary("!r", { unread: 120 })} selected={false} onSelect={() => {}} />);
    expect(screen.getByText("99+")).toBeTruthy();
    expect(document.querySelector("[data-room-id]")!.getAttribute("data-emphasised")).toBe("true");
  });

  it("asks before leaving and sends only on OK", async () => {
    const shell = installFakeShell().on("leave_room", () => null);
    const answers = [false, true];
    const questions: string[] = [];
    window.confirm = vi.fn((q?: string) => {
      questions.push(String(q));
      return Promise.resolve(answers.shift()) as unknown as boolean;
    });
    list([summary("!r", { name: "Lobby" })]);
    for (let i = 0; i < 2; i++) {
      fireEvent.contextMenu(document.querySelector("[data-room-id]")!);
      fireEvent.click(await screen.findByRole("menuitem", { name: /Leave/ }));
      await act(async () => {});
    }
    expect(questions).toEqual(["Leave Lobby?", "Leave Lobby?"]);
    expect(shell.commands("leave_room").map((c) => c.args)).toEqual([{ roomId: "!r" }]);
  });

  it("offers 'Mark as read' for a room with unread messages and sends the flag false", async () => {
    const shell = installFakeShell().on("set_marked_unread", () => null);
    list([summary("!r", { unread: 3 })]);
    fireEvent.contextMenu(document.querySelector("[data-room-id]")!);
    fireEvent.click(await screen.findByRole("menuitem", { name: "Mark as read" }));
    await act(async () => {});
    expect(shell.commands("set_marked_unread").map((c) => c.args)).toEqual([{ roomId: "!r", on: false }]);
  });

  it("opens the one context menu of the list for the row right-clicked", async () => {
    const shell = installFakeShell().on("set_favourite", () => null).on("join_room", () => "!i");
    list([summary("!r", { favourite: true }), summary("!i", { isInvite: true })]);
    const row = (id: string) => document.querySelector(`[data-room-id="${id}"]`)!;
    fireEvent.contextMenu(row("!r"));
    fireEvent.click(await screen.findByRole("menuitem", { name: /Remove from favourites/ }));
    await act(async () => {});
    fireEvent.contextMenu(row("!i"));
    expect(screen.queryByRole("menuitem", { name: /Favourite/ })).toBeNull();
    fireEvent.click(await screen.findByRole("menuitem", { name: /Accept invite/ }));
    await act(async () => {});
    expect(shell.commands("set_favourite").map((c) => c.args)).toEqual([{ roomId: "!r", on: false }]);
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target: "!i", via: [] }]);
  });

  it("sends null for the default notification mode", async () => {
    const shell = installFakeShell().on("set_notification_mode", () => null);
    list([summary("!r", { mode: "mute" })]);
    fireEvent.contextMenu(document.querySelector("[data-room-id]")!);
    const sub = await screen.findByRole("menuitem", { name: /Notifications/ });
    fireEvent.keyDown(sub, { key: "ArrowRight" });
    fireEvent.click(await screen.findByRole("menuitemradio", { name: "Default" }));
    await act(async () => {});
    expect(shell.commands("set_notification_mode").map((c) => c.args)).toEqual([{ roomId: "!r", mode: null }]);
  });

  it("does not redraw a row whose summary did not change", () => {
    const onSelect = () => {};
    const room = summary("!r", { spaces: ["!s"] });
    const { rerender } = render(<RoomRow room={room} selected={false} onSelect={onSelect} />);
    const before = document.querySelector("[data-room-id]");
    rerender(<RoomRow room={{ ...room, spaces: ["!s"] }} selected={false} onSelect={onSelect} />);
    expect(document.querySelector("[data-room-id]")).toBe(before);
    rerender(<RoomRow room={{ ...room, name: "Renamed" }} selected={false} onSelect={onSelect} />);
    expect(screen.getByText("Renamed")).toBeTruthy();
  });
});

describe("SpacesRail", () => {
  const spaces = [{ id: "!s", name: "Team", avatar: null, topic: null, members: 1, children: 0, isSpace: true, joined: true, invited: false, alias: null, via: [] }];

  it("is absent without spaces", () => {
    render(<TooltipProvider><SpacesRail spaces={[]} rooms={[]} current={null} onSelect={() => {}} onBrowse={() => {}} /></TooltipProvider>);
    expect(screen.queryByRole("navigation")).toBeNull();
  });

  it("lights the dot of a space with unread activity, never of the current entry", () => {
    const rooms = [summary("!r", { unread: 1, spaces: ["!s"] })];
    const { rerender } = render(
      <TooltipProvider><SpacesRail spaces={spaces} rooms={rooms} current={null} onSelect={() => {}} onBrowse={() => {}} /></TooltipProvider>,
    );
    const dotOf = (label: string) => screen.getByRole("button", { name: label }).querySelector("[data-rail-dot]") !== null;
    expect(dotOf("Team")).toBe(true);
    expect(dotOf("All chats")).toBe(false);
    rerender(<TooltipProvider><SpacesRail spaces={spaces} rooms={rooms} current="!s" onSelect={() => {}} onBrowse={() => {}} /></TooltipProvider>);
    expect(dotOf("Team")).toBe(false);
    expect(dotOf("All chats")).toBe(true);
    // A later event that reads the room: the dots go out, and clicks reach the latest callback.
    const onSelect = vi.fn();
    rerender(<TooltipProvider><SpacesRail spaces={spaces} rooms={[summary("!r", { spaces: ["!s"] })]} current="!s" onSelect={onSelect} onBrowse={() => {}} /></TooltipProvider>);
    expect(dotOf("All chats")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "All chats" }));
    expect(onSelect).toHaveBeenCalledWith(null);
  });
});
