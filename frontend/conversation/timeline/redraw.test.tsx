// A "timeline" event brings the whole list as new objects; only the messages that changed are drawn again.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { summary } from "../../test/rooms";
import { TooltipProvider } from "../../ui/tooltip";
import { ConversationView } from "../ConversationView";
import { msg, T0 } from "../../test/timeline";
import type { MessageItem, TimelineItem } from "../../lib/types";
import type { MessageActions } from "./actions";
import { DRAW_STEP } from "./drawing";
import { TimelineList } from "./TimelineList";

const drawn: string[] = [];
vi.mock("./MessageContent", async (importOriginal) => {
  const real = await importOriginal<typeof import("./MessageContent")>();
  return {
    MessageContent: (props: { item: MessageItem; actions: MessageActions }) => {
      drawn.push(props.item.id);
      return real.MessageContent(props);
    },
  };
});

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell().on("open_view", () => null).on("mark_read", () => null);
  drawn.length = 0;
});
afterEach(() => vi.useRealTimers());

const acts: MessageActions = {
  viewId: "!r",
  roomId: "!r",
  inThread: false,
  pinned: new Set(),
  canPin: false,
  canRedactOthers: false,
  onReply: () => {},
  onEdit: () => {},
  onThread: () => {},
  onJump: () => {},
  onView: () => {},
  onUser: () => {},
};

// Fresh objects every time, as the bridge delivers them.
const list = (n: number, changed: Record<string, Partial<MessageItem>> = {}): TimelineItem[] =>
  Array.from({ length: n }, (_, i) => msg(`m${i}`, { ts: T0 + i * 1000, ...(changed[`m${i}`] ?? {}) }));

describe("redrawing", () => {
  it("draws a new message and an edited one, and no other", async () => {
    render(<TimelineList viewId="!r" roomId="!r" kind="live" actions={acts} showSender />);
    await act(async () => {});
    act(() => shell.emit("timeline", { viewId: "!r", items: list(50) }));
    // The first screen, then the rest of the step once it was painted: each message drawn once.
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    expect(drawn).toHaveLength(DRAW_STEP);
    expect(new Set(drawn).size).toBe(DRAW_STEP);
    drawn.length = 0;
    act(() => shell.emit("timeline", { viewId: "!r", items: list(51, { m45: { edited: true } }) }));
    // m45 changed, m49 closes its group no longer, m50 is new.
    expect([...new Set(drawn)].sort()).toEqual(["m45", "m49", "m50"]);
    drawn.length = 0;
    act(() => shell.emit("timeline", { viewId: "!r", items: list(51, { m45: { edited: true } }) }));
    expect(drawn).toEqual([]);
  });

  it("in the conversation, the pins read again after a new message redraw nothing when they are the same", async () => {
    vi.useFakeTimers();
    shell.on("members", () => []).on("pinned_ids", () => ["$m3"]).on("room_info", () => ({ joinedMembers: 2, canPin: true, canRedactOthers: false }));
    render(
      <TooltipProvider>
        <ConversationView room={summary("!r")} onOpenRoom={() => {}} />
      </TooltipProvider>,
    );
    const settle = () => act(async () => vi.advanceTimersByTime(1_000));
    await settle();
    act(() => shell.emit("timeline", { viewId: "!r", items: list(10) }));
    await settle();
    drawn.length = 0;
    act(() => shell.emit("timeline", { viewId: "!r", items: list(11) }));
    await settle();
    expect(shell.commands("pinned_ids").length).toBeGreaterThan(1);
    // m9 no longer ends its group, m10 is new.
    expect([...new Set(drawn)].sort()).toEqual(["m10", "m9"]);
  });
});
