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
