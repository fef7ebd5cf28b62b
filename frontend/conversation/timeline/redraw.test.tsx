// A "timeline" event brings the whole list as new objects; only the messages that changed are drawn again.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { msg, T0 } from "../../test/timeline";
import type { MessageItem, TimelineItem } from "../../lib/types";
import type { MessageActions } from "./actions";
import { DRAW_STEP, TimelineList } from "./TimelineList";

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
    expect(drawn).toHaveLength(DRAW_STEP);
    drawn.length = 0;
    act(() => shell.emit("timeline", { viewId: "!r", items: list(51, { m45: { edited: true } }) }));
    // m45 changed, m49 closes its group no longer, m50 is new.
    expect([...new Set(drawn)].sort()).toEqual(["m45", "m49", "m50"]);
    drawn.length = 0;
    act(() => shell.emit("timeline", { viewId: "!r", items: list(51, { m45: { edited: true } }) }));
    expect(drawn).toEqual([]);
  });
});
