import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell } from "../test/fakeShell";
import { summary } from "../test/rooms";
import type { MemberEntry, RoomDetails, RoomDirectoryEntry } from "../lib/types";
import { InvitationView } from "./InvitationView";
import { NewChatDialog } from "./NewChatDialog";
import { RoomInfoPanel } from "./RoomInfoPanel";
import { SpaceChildrenDialog } from "./SpaceChildrenDialog";
import { USER_SEARCH_DELAY_MS, UserPicker } from "./UserPicker";

const settle = () => act(async () => {});

function entry(id: string, over: Partial<RoomDirectoryEntry> = {}): RoomDirectoryEntry {
  return { id, name: id, avatar: null, topic: null, members: 3, children: 0, isSpace: false, joined: false, invited: false, alias: null, via: [], ...over };
}

afterEach(() => vi.useRealTimers());

describe("UserPicker", () => {
  it("waits for a pause in typing, asks only for two or more characters, and empties the hits on failure", async () => {
    vi.useFakeTimers();
    let fail = false;
    const shell = installFakeShell().on("search_users", () => {
      if (fail) throw "down";
      return [{ userId: "@al:hs", name: "Al", avatar: null }];
    });
    render(<UserPicker onPick={() => {}} busy={null} />);
    const input = screen.getByPlaceholderText("Name or @user:server");
    fireEvent.change(input, { target: { value: "a" } });
    fireEvent.change(input, { target: { value: "  " } });
    await act(async () => vi.advanceTimersByTime(1000));
    expect(shell.commands("search_users")).toEqual([]);
    fireEvent.change(input, { target: { value: " a" } });
    fireEvent.change(input, { target: { value: " al " } });
    await act(async () => vi.advanceTimersByTime(USER_SEARCH_DELAY_MS - 1));
    expect(shell.commands("search_users")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.commands("search_users").map((c) => c.args)).toEqual([{ term: "al" }]);
    expect(screen.getByText("Al")).toBeTruthy();
    fail = true;
    fireEvent.change(input, { target: { value: "alx" } });
    await act(async () => vi.advanceTimersByTime(USER_SEARCH_DELAY_MS));
    expect(screen.queryByText("Al")).toBeNull();
    expect(document.querySelector("[data-sonner-toast]")).toBeNull();
  });
});

describe("NewChatDialog", () => {
  function open(kind: "dm" | "room" | "explore" | "join", space: { id: string; name: string } | null = null) {
    const calls = { close: vi.fn(), open: vi.fn() };
    render(<NewChatDialog kind={kind} space={space} onClose={calls.close} onOpenRoom={calls.open} />);
    return calls;
  }

  it.each([
    ["a private room", false, "", { public: false, alias: null, encrypted: true }],
    ["a public room with an address", true, "My Room!", { public: true, alias: "my-room-", encrypted: false }],
  ])("creates %s", async (_, makePublic, address, expected) => {
    const shell = installFakeShell().on("create_room", () => "!new:hs");
    const calls = open("room", { id: "!space:hs", name: "Team" });
    const create = screen.getByRole("button", { name: "Create" }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "   " } });
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "  Lobby " } });
    if (makePublic) {
      fireEvent.click(screen.getByLabelText("Public room"));
      fireEvent.change(screen.getByPlaceholderText("my-room"), { target: { value: address } });
      expect((screen.getByPlaceholderText("my-room") as HTMLInputElement).value).toBe("my-room-");
    }
    fireEvent.click(create);
    await settle();
    expect(shell.commands("create_room").map((c) => c.args)).toEqual([
      { name: "Lobby", topic: "", parent: "!space:hs", ...expected },
    ]);
    expect(calls.close).toHaveBeenCalled();
    expect(calls.open).toHaveBeenCalledWith("!new:hs");
  });

  it("creates outside the space when 'Add to' is turned off, and keeps the form on failure", async () => {
    const shell = installFakeShell().on("create_room", () => {
      throw "M_FORBIDDEN: no";
    });
    const calls = open("room", { id: "!space:hs", name: "Team" });
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Lobby" } });
    fireEvent.click(screen.getByLabelText("Add to Team"));
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await settle();
    expect(shell.commands("create_room")[0].args.parent).toBeNull();
    expect(calls.open).not.toHaveBeenCalled();
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Lobby");
  });

  it("names the forms it takes, and is disabled for blank text", () => {
    installFakeShell();
    open("join");
    expect(
      screen.getByText("Enter a room address like #velto:matrix.org, a room ID, or a matrix.to link.", { exact: true }),
    ).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("#room:server"), { target: { value: "   " } });
    expect((screen.getByRole("button", { name: "Join" }) as HTMLButtonElement).disabled).toBe(true);
  });

  // The backend reads each form; the pane only trims the text and adds no via servers.
  it.each([
    ["an alias", " #lobby:hs ", "#lobby:hs"],
    ["a room id", "!abc:hs\t", "!abc:hs"],
    ["a permalink", "  https://matrix.to/#/%23lobby%3Ahs?via=hs", "https://matrix.to/#/%23lobby%3Ahs?via=hs"],
  ])("joins by %s, trimmed", async (_, typed, target) => {
    const shell = installFakeShell().on("join_room", () => "!j:hs");
    const calls = open("join");
    fireEvent.change(screen.getByPlaceholderText("#room:server"), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Join" }));
    await settle();
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target, via: [] }]);
    expect(calls.close).toHaveBeenCalled();
    expect(calls.open).toHaveBeenCalledWith("!j:hs");
  });

  it("explores a directory: loads at once, opens a joined entry, joins through the server typed at the click", async () => {
    const shell = installFakeShell()
      .on("public_rooms", () => [entry("!in:hs", { joined: true }), entry("!out:hs", { alias: "#out:other" })])
      .on("join_room", () => "!out:hs");
    const calls = open("explore");
    await settle();
    expect(shell.commands("public_rooms").map((c) => c.args)).toEqual([{ server: null, query: null }]);
    fireEvent.click(screen.getByRole("button", { name: /Open/ }));
    expect(calls.open).toHaveBeenCalledWith("!in:hs");
    expect(shell.commands("join_room")).toEqual([]);
    fireEvent.change(screen.getByPlaceholderText("Server (optional)"), { target: { value: "other" } });
    fireEvent.click(screen.getByRole("button", { name: "Join" }));
    await settle();
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target: "#out:other", via: ["other"] }]);
  });

  it("shows 'No rooms found.' after a failed load", async () => {
    installFakeShell().on("public_rooms", () => {
      throw "unreachable";
    });
    open("explore");
    await settle();
    expect(screen.getByText("No rooms found.")).toBeTruthy();
  });
});

describe("SpaceChildrenDialog", () => {
  it("joins through the entry's servers, stays open and turns the button into 'Open'", async () => {
    const shell = installFakeShell()
      .on("space_children", () => [entry("!c:hs", { name: "Child", via: ["hs"] })])
      .on("join_room", () => "!c:hs");
    const calls = { close: vi.fn(), open: vi.fn() };
    render(<SpaceChildrenDialog space={{ id: "!s:hs", name: "Team" }} onClose={calls.close} onOpenRoom={calls.open} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Join" }));
    await settle();
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target: "!c:hs", via: ["hs"] }]);
    expect(calls.close).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: /Open/ }));
    expect(calls.close).toHaveBeenCalled();
    expect(calls.open).toHaveBeenCalledWith("!c:hs");
  });

  it("says so when the space lists nothing", async () => {
    installFakeShell().on("space_children", () => []);
    render(<SpaceChildrenDialog space={{ id: "!s:hs", name: "Team" }} onClose={() => {}} onOpenRoom={() => {}} />);
    await settle();
    expect(screen.getByText("This space has no rooms you can see.")).toBeTruthy();
  });
});

function details(over: Partial<RoomDetails> = {}): RoomDetails {
  return {
    id: "!r:hs", name: "Lobby", topic: null, avatar: null, alias: null, permalink: null, encrypted: false, isDm: false,
    isPublic: false, isFavourite: false, isLowPriority: false, notificationMode: "default", defaultMode: "mentions",
    joinedMembers: 2, canInvite: true, canEdit: true, canKick: false, canBan: false, canPin: false, canRedactOthers: false,
    ownPower: 100, dmUser: null, ...over,
  };
}
const member = (n: number, membership = "join"): MemberEntry => ({
  userId: `@u${n}:hs`, name: `User ${n}`, avatar: null, power: 0, role: "member", membership, ignored: false,
});

describe("RoomInfoPanel", () => {
  function panel(info: RoomDetails, members: MemberEntry[] = []) {
    const calls = { changed: vi.fn(), left: vi.fn() };
    render(
      <RoomInfoPanel room={summary(info.id)} info={info} members={members} onClose={() => {}} onChanged={calls.changed} onUser={() => {}} onLeft={calls.left} />,
    );
    return calls;
  }

  it("labels the default mode after the account default", () => {
    panel(details());
    expect(screen.getByRole("combobox", { name: "Notifications" }).textContent).toBe("Default (Mentions & keywords)");
  });

  it.each<[string, Partial<RoomDetails>, boolean]>([
    ["private, unencrypted, editable", {}, true],
    ["public", { isPublic: true }, false],
    ["already encrypted", { encrypted: true }, false],
    ["without the power to edit", { canEdit: false }, false],
  ])("offers 'Enable encryption' only when it may: %s", (_, over, offered) => {
    panel(details(over));
    expect(screen.queryByRole("button", { name: /Enable encryption/ }) !== null).toBe(offered);
  });

  it("enables encryption only after OK", async () => {
    const shell = installFakeShell().on("enable_encryption", () => null);
    const answers = [false, true];
    window.confirm = vi.fn(() => Promise.resolve(answers.shift()) as unknown as boolean);
    const calls = panel(details());
    for (let i = 0; i < 2; i++) {
      fireEvent.click(screen.getByRole("button", { name: /Enable encryption/ }));
      await settle();
    }
    expect(shell.commands("enable_encryption")).toHaveLength(1);
    expect(calls.changed).toHaveBeenCalledTimes(1);
  });

  it("is a chat panel for a direct chat, without Edit", () => {
    panel(details({ isDm: true }));
    expect(screen.getByText("Chat info")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Edit/ })).toBeNull();
    expect(screen.getByRole("button", { name: /Leave chat/ })).toBeTruthy();
  });

  it("filters people from 9 members on, lists joined before invited, and counts the joined", () => {
    const eight = [member(1, "invite"), ...[2, 3, 4, 5, 6, 7, 8].map((n) => member(n))];
    panel(details(), eight);
    expect(screen.queryByPlaceholderText("Filter people")).toBeNull();
    expect(screen.getByText("People · 7")).toBeTruthy();
    const rows = () => Array.from(document.querySelectorAll("[data-user-id]")).map((e) => e.getAttribute("data-user-id"));
    expect(rows()[rows().length - 1]).toBe("@u1:hs");
    document.body.innerHTML = "";
    panel(details(), [...eight, member(9, "leave")]);
    fireEvent.change(screen.getByPlaceholderText("Filter people"), { target: { value: "@U3" } });
    expect(rows()).toEqual(["@u3:hs"]);
  });

  it("saves only what changed; unchanged texts send nothing", async () => {
    const shell = installFakeShell().on("set_room_name", () => null).on("set_room_topic", () => null);
    const calls = panel(details({ topic: null }));
    fireEvent.click(screen.getByRole("button", { name: /Edit/ }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(shell.calls).toEqual([]);
    expect(calls.changed).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: /Edit/ }));
    fireEvent.change(screen.getByLabelText("Topic"), { target: { value: "New topic" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([["set_room_topic", { roomId: "!r:hs", topic: "New topic" }]]);
    expect(calls.changed).toHaveBeenCalledTimes(1);
  });
});

describe("InvitationView", () => {
  it("accepts through join_room and re-enables the buttons after a failure", async () => {
    const shell = installFakeShell().on("join_room", () => {
      throw "M_FORBIDDEN";
    });
    render(<InvitationView room={summary("!r:hs", { isDm: true, isInvite: true, name: "Bob" })} />);
    expect(screen.getByText("You've been invited to chat.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await settle();
    expect(shell.commands("join_room").map((c) => c.args)).toEqual([{ target: "!r:hs", via: [] }]);
    expect((screen.getByRole("button", { name: "Accept" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
