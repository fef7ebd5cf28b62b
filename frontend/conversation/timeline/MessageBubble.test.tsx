import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { msg, text } from "../../test/timeline";
import type { MessageBody, MessageItem } from "../../lib/types";
import { TooltipProvider } from "../../ui/tooltip";
import type { MessageActions } from "./actions";
import { MessageBubble } from "./MessageBubble";

let shell: FakeShell;
let acts: MessageActions;

beforeEach(() => {
  shell = installFakeShell();
  for (const cmd of ["react", "redact", "vote", "end_poll", "set_pinned", "save_media"]) shell.on(cmd, () => null);
  acts = {
    viewId: "!r",
    roomId: "!r",
    inThread: false,
    pinned: new Set(),
    canPin: true,
    canRedactOthers: false,
    onReply: vi.fn(),
    onEdit: vi.fn(),
    onThread: vi.fn(),
    onJump: vi.fn(),
    onView: vi.fn(),
    onUser: vi.fn(),
  };
});

function draw(item: MessageItem, over: Partial<{ first: boolean; last: boolean; showSender: boolean; actions: MessageActions }> = {}) {
  return render(
    <TooltipProvider>
      <MessageBubble item={item} first last showSender flash={false} actions={acts} {...over} />
    </TooltipProvider>,
  );
}

const row = () => document.querySelector('[data-slot="message"]') as HTMLElement;
const bodyOf = (body: MessageBody, over: Partial<MessageItem> = {}) => draw(msg("m", { body, ...over }));

describe("MessageBubble bodies", () => {
  it("draws hostile HTML inert: no image, no handler, no script link, text kept", () => {
    const html = '<p>hi <img src="x" onerror="window.__pwned=1"> <a href="javascript:window.__pwned=2">click</a></p><script>window.__pwned=3</script>';
    bodyOf(text("hi", { html }));
    const bubble = document.querySelector('[data-slot="safe-html"]')!;
    expect(bubble.querySelector("img, script")).toBeNull();
    expect(bubble.querySelector("a")!.hasAttribute("href")).toBe(false);
    expect(bubble.textContent).toContain("click");
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("reveals a spoiler on click and hides it on the next", () => {
    bodyOf(text("s", { html: 'a <span data-mx-spoiler="">secret</span>' }));
    const spoiler = screen.getByText("secret");
    fireEvent.click(spoiler);
    expect(spoiler.classList.contains("shown")).toBe(true);
    fireEvent.click(spoiler);
    expect(spoiler.classList.contains("shown")).toBe(false);
  });

  it.each([
    ["👍", true],
    ["👍👍👍👍", false],
    ["hi 👍", false],
    ["❤️", false],
  ])("draws %j large: %s", (t, large) => {
    bodyOf(text(t));
    expect(document.querySelector('[data-slot="text-body"]')!.className.includes("text-[36px]")).toBe(large);
  });

  it("drops a quoted reply fallback followed by an empty line, and keeps one without", () => {
    bodyOf(text("> quoted\n\nanswer"));
    expect(document.querySelector('[data-slot="text-body"]')!.textContent).toBe("answer");
    document.body.innerHTML = "";
    bodyOf(text("> quoted\nanswer"));
    expect(document.querySelector('[data-slot="text-body"]')!.textContent).toBe("> quoted\nanswer");
  });

  it("turns web links of plain text into anchors that open outside", () => {
    bodyOf(text("go to https://example.org/a now"));
    const a = screen.getByRole("link", { name: "https://example.org/a" });
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("writes an emote as '* <sender> ' and the text", () => {
    bodyOf(text("waves", { emote: true }));
    expect(document.querySelector('[data-slot="text-body"]')!.textContent).toBe("* Alice waves");
  });

  it("opens an image in the viewer and asks a GIF whole", () => {
    bodyOf({ type: "image", media: "k1", thumb: null, width: 10, height: 10, caption: null, htmlCaption: null, name: "cat.gif", sticker: false, mime: "image/gif" });
    const img = screen.getByAltText("cat.gif") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("media://localhost/k1?m=image%2Fgif");
    fireEvent.click(img);
    expect(acts.onView).toHaveBeenCalledWith("k1", "cat.gif", "image", "image/gif");
  });

  it.each<[string, MessageBody, string]>([
    ["redacted", { type: "redacted" }, "Message deleted"],
    ["encrypted", { type: "encrypted" }, "Waiting for this message — verify this device or enter your recovery key"],
    ["unsupported", { type: "unsupported", text: "Unsupported event" }, "Unsupported event"],
    ["file of no size", { type: "file", media: "k", name: "a.pdf", size: null, caption: null, mime: null }, "Download"],
    ["file", { type: "file", media: "k", name: "a.pdf", size: 1536, caption: null, mime: null }, "1.5 KB"],
    ["live location ended", { type: "location", geo: "geo:1,2", description: null, live: true, until: 1, updated: null }, "Live location ended"],
    ["location without position", { type: "location", geo: "", description: "Home", live: false, until: null, updated: null }, "Waiting for the first position…"],
  ])("draws %s", (_name, body, want) => {
    bodyOf(body);
    expect(row().textContent).toContain(want);
  });

  it("saves a file where the user picks, and does nothing when the dialog is cancelled", async () => {
    const paths: (string | null)[] = ["/tmp/a.pdf", null];
    shell.on("plugin:dialog|save", () => paths.shift());
    bodyOf({ type: "file", media: "k", name: "a.pdf", size: 10, caption: null, mime: null });
    for (let i = 0; i < 2; i++) {
      fireEvent.click(document.querySelector('[data-slot="save-file"]')!);
      await act(async () => {});
    }
    expect(shell.commands("plugin:dialog|save").map((c) => c.args)).toEqual([{ defaultPath: "a.pdf" }, { defaultPath: "a.pdf" }]);
    expect(shell.commands("save_media").map((c) => c.args)).toEqual([{ token: "k", path: "/tmp/a.pdf" }]);
  });
});

describe("MessageBubble around the body", () => {
  it("shows reactions with image keys as 🖼 and counts above one, and toggles one by a click", async () => {
    draw(
      msg("m", {
        reactions: [
          { key: "mxc://x/y", count: 1, mine: false, senders: ["@a:x"] },
          { key: "👍", count: 3, mine: true, senders: ["@a:x", "@b:x", "@me:x"] },
        ],
      }),
    );
    const pills = [...document.querySelectorAll('[data-slot="reactions"] button')];
    expect(pills.map((p) => p.textContent)).toEqual(["🖼", "👍 3"]);
    expect(pills[1].getAttribute("title")).toBe("@a:x, @b:x, @me:x");
    fireEvent.click(pills[1]);
    await act(async () => {});
    expect(shell.commands("react").map((c) => c.args)).toEqual([{ viewId: "!r", eventId: "$m", key: "👍" }]);
  });

  it("shows five readers and counts the rest", () => {
    const readBy = Array.from({ length: 7 }, (_, i) => ({ userId: `@u${i}:x`, avatar: null, name: `u${i}` }));
    draw(msg("m", { readBy }));
    const receipts = document.querySelector('[data-slot="read-receipts"]')!;
    expect(receipts.querySelectorAll("[title^='Read by']")).toHaveLength(5);
    expect(receipts.textContent).toContain("+2");
  });

  it("quotes the replied-to message, with fallbacks while it is not loaded, and jumps to it", () => {
    draw(msg("m", { replyTo: { eventId: "$orig", sender: null, text: null } }));
    const quote = document.querySelector('[data-slot="reply-preview"]') as HTMLElement;
    expect(quote.textContent).toBe("Reply…");
    fireEvent.click(quote);
    expect(acts.onJump).toHaveBeenCalledWith("$orig");
  });

  it.each([
    [1, "1 reply"],
    [4, "4 replies"],
  ])("shows a thread of %d as %s and opens it", (count, label) => {
    draw(msg("m", { thread: { count, latestSender: "Bob", latestText: "last one" } }));
    const badge = document.querySelector('[data-slot="thread-badge"]') as HTMLElement;
    expect(badge.textContent).toBe(`${label}Bob: last one`);
    fireEvent.click(badge);
    expect(acts.onThread).toHaveBeenCalledWith("$m");
  });

  it("shows no thread badge inside a thread", () => {
    draw(msg("m", { thread: { count: 2, latestSender: null, latestText: null } }), { actions: { ...acts, inThread: true } });
    expect(document.querySelector('[data-slot="thread-badge"]')).toBeNull();
  });

  it.each([
    ["sending", "Sending"],
    ["failed", "Failed"],
    ["sent", "Sent"],
  ])("marks an own %s message", (status, label) => {
    draw(msg("m", { isOwn: true, status: status as MessageItem["status"] }));
    expect(screen.getByLabelText(label)).toBeTruthy();
  });

  it("names the sender only on the first message of others, and the avatar only on the last", () => {
    draw(msg("m"), { first: true, last: false });
    expect(screen.getByRole("button", { name: "Alice" }).textContent).toBe("Alice");
    document.body.innerHTML = "";
    draw(msg("m"), { first: false, last: true });
    fireEvent.click(screen.getByRole("button", { name: "Alice" }));
    expect(acts.onUser).toHaveBeenCalledWith("@alice:example.org");
  });

  it("shows the toolbar while the pointer is over the message, never for a deleted one", () => {
    draw(msg("m"));
    fireEvent.pointerEnter(row());
    expect(screen.getByLabelText("React")).toBeTruthy();
    fireEvent.pointerLeave(row());
    expect(screen.queryByLabelText("React")).toBeNull();
    document.body.innerHTML = "";
    draw(msg("d", { body: { type: "redacted" } }));
    fireEvent.pointerEnter(row());
    expect(document.querySelector('[data-slot="message-toolbar"]')).toBeNull();
  });

  it("withdraws an own local echo by its item id after OK", async () => {
    const answers = [false, true];
    window.confirm = vi.fn(() => Promise.resolve(answers.shift()) as unknown as boolean);
    draw(msg("txn1", { eventId: null, isOwn: true, status: "sending" }));
    fireEvent.pointerEnter(row());
    expect(screen.queryByLabelText("React")).toBeNull();
    expect(screen.queryByLabelText("Reply")).toBeNull();
    for (let i = 0; i < 2; i++) {
      fireEvent.keyDown(screen.getByLabelText("More"), { key: "Enter" });
      fireEvent.click(await screen.findByRole("menuitem", { name: "Delete" }));
      await act(async () => {});
    }
    expect(window.confirm).toHaveBeenCalledWith("Remove this message?");
    expect(shell.commands("redact").map((c) => c.args)).toEqual([{ viewId: "!r", eventId: "txn1", reason: null }]);
  });
});

describe("PollCard", () => {
  const poll = (over: Partial<Extract<MessageBody, { type: "poll" }>> = {}): MessageBody => ({
    type: "poll",
    question: "Lunch?",
    answers: [
      { id: "a", text: "Pizza", votes: 2, mine: true },
      { id: "b", text: "Soup", votes: 1, mine: false },
      { id: "c", text: "Salad", votes: 0, mine: false },
    ],
    ended: false,
    disclosed: true,
    total: 3,
    max: 2,
    ...over,
  });

  it("sends the new choice, marks mine and shows results once voted", async () => {
    bodyOf(poll());
    const answer = (id: string) => document.querySelector(`[data-answer="${id}"]`) as HTMLButtonElement;
    expect(answer("a").textContent).toBe("✓ Pizza2");
    fireEvent.click(answer("b"));
    await act(async () => {});
    expect(shell.commands("vote").map((c) => c.args)).toEqual([{ viewId: "!r", pollId: "$m", answers: ["a", "b"] }]);
    expect(row().textContent).toContain("3 votes");
  });

  it("disables the answers of an ended poll and of a poll not yet sent", () => {
    bodyOf(poll({ ended: true }));
    expect((document.querySelector('[data-answer="a"]') as HTMLButtonElement).disabled).toBe(true);
    expect(row().textContent).toContain("Final result · 3 votes");
    document.body.innerHTML = "";
    bodyOf(poll(), { eventId: null });
    expect((document.querySelector('[data-answer="a"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("ends an own poll only after OK", async () => {
    const answers = [false, true];
    window.confirm = vi.fn(() => Promise.resolve(answers.shift()) as unknown as boolean);
    bodyOf(poll(), { isOwn: true });
    for (let i = 0; i < 2; i++) {
      fireEvent.click(screen.getByRole("button", { name: "End poll" }));
      await act(async () => {});
    }
    expect(window.confirm).toHaveBeenCalledWith("End the poll?");
    expect(shell.commands("end_poll").map((c) => c.args)).toEqual([{ viewId: "!r", pollId: "$m" }]);
  });
});
