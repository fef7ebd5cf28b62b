import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { createRef as reactRef } from "react";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { DraftStore } from "../../lib/drafts";
import { updateSettings } from "../../lib/settings";
import type { MemberEntry, MessageBody, MessageItem } from "../../lib/types";
import { Composer, COMPOSER_HINT, type ComposerHandle } from "./Composer";
import { attachmentFromPath } from "./attachments";
import { LiveLocationStore } from "./location";

// Dialogs and menus render slowly on a busy machine; a hung test still fails.
vi.setConfig({ testTimeout: 30_000 });
const settle = () => act(async () => {});

const members: MemberEntry[] = [
  { userId: "@ann:hs", name: "Ann Lee", avatar: null, power: 100, role: "admin", membership: "join", ignored: false },
  { userId: "@bob:hs", name: "Bob", avatar: null, power: 0, role: "member", membership: "join", ignored: false },
];

function message(id: string, body: MessageBody, over: Partial<MessageItem> = {}): MessageItem {
  return {
    kind: "message", id, eventId: `$${id}`, sender: "@me:hs", senderName: "Me", senderAvatar: null, isOwn: true, ts: 0,
    body, reactions: [], replyTo: null, thread: null, inThread: false, edited: false, editable: true, highlight: false,
    readBy: [], status: "sent", plain: null, ...over,
  };
}
const text = (t: string) => ({ type: "text", text: t, html: null, emote: false, notice: false }) as const;
const photo = {
  type: "image", media: "k", thumb: null, width: 1, height: 1, caption: "Sunset", htmlCaption: null, name: "a.jpg", sticker: false, mime: null,
} as const;

let shell: FakeShell;
let toastError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  shell = installFakeShell()
    .on("send_message", () => null)
    .on("edit_message", () => null)
    .on("typing", () => null)
    .on("send_files", () => null);
  toastError = vi.spyOn(toast, "error").mockImplementation(() => 0);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  updateSettings({ sendTyping: true });
});

function mount(over: Partial<Parameters<typeof Composer>[0]> = {}) {
  const ref = reactRef<ComposerHandle>();
  const view = render(<Composer ref={ref} viewId="!r:hs" roomId="!r:hs" roomName="Lobby" members={members} {...over} />);
  const field = () => screen.getByLabelText("Message") as HTMLTextAreaElement;
  const type = (value: string) => fireEvent.change(field(), { target: { value } });
  const key = (k: string, extra: object = {}) => fireEvent.keyDown(field(), { key: k, ...extra });
  return { ref, view, field, type, key };
}

const sent = () => shell.commands("send_message").map((c) => c.args);

describe("Composer: writing and sending", () => {
  it("shows the default placeholder and hint, and sends on Enter but not on Shift+Enter or blank text", async () => {
    const c = mount();
    expect(c.field().placeholder).toBe("Message Lobby");
    expect(screen.getByText(COMPOSER_HINT)).toBeTruthy();
    c.type("   ");
    c.key("Enter");
    c.type("hello");
    c.key("Enter", { shiftKey: true });
    expect(sent()).toEqual([]);
    c.type("  hello  ");
    c.key("Enter");
    // The text is cleared at once, so a second Enter sends nothing.
    c.key("Enter");
    await settle();
    expect(sent()).toEqual([
      { viewId: "!r:hs", message: { body: "hello", mentions: [], mentionRoom: false, replyTo: null } },
    ]);
    expect(c.field().value).toBe("");
  });

  it("picks a mention from the list by keys and sends it as a link with the member's id", async () => {
    const c = mount();
    c.type("hi @");
    const options = () => screen.queryAllByRole("option").map((o) => o.querySelector(".font-medium")?.textContent);
    expect(options()).toEqual(["Ann Lee", "Bob", "@room"]);
    c.key("ArrowDown");
    c.key("ArrowUp");
    c.key("ArrowUp");
    expect(screen.getAllByRole("option")[2].getAttribute("aria-selected")).toBe("true");
    c.key("ArrowDown");
    c.key("Enter"); // picks Ann (wrapped round to the first entry)
    expect(c.field().value).toBe("hi @Ann Lee ");
    expect(options()).toEqual([]);
    c.type("hi @Ann Lee and @room, bye");
    c.key("Enter");
    await settle();
    expect(sent()[0].message).toEqual({
      body: "hi [Ann Lee](https://matrix.to/#/@ann:hs) and @room, bye",
      mentions: ["@ann:hs"],
      mentionRoom: true,
      replyTo: null,
    });
  });

  it("closes the list with Escape without leaving a reply, and empties picked mentions after a send", async () => {
    const c = mount();
    c.ref.current!.reply(message("m1", text("question")));
    c.type("@b");
    c.key("Tab");
    expect(c.field().value).toBe("@Bob ");
    c.type("@Bob hi");
    c.key("Enter");
    await settle();
    expect(sent()[0].message).toMatchObject({ mentions: ["@bob:hs"], replyTo: "$m1" });
    c.type("@Bob again");
    c.key("Enter");
    await settle();
    expect(sent()[1].message).toMatchObject({ body: "@Bob again", mentions: [], replyTo: null });
    c.type("@");
    c.key("Escape");
    expect(screen.queryAllByRole("option")).toEqual([]);
  });

  it("puts the text back after a failed send, without the reply", async () => {
    shell.on("send_message", () => {
      throw "M_FORBIDDEN: not allowed";
    });
    const c = mount();
    c.ref.current!.reply(message("m1", text("q"), { senderName: "Ann Lee" }));
    await settle();
    expect(screen.getByText("Replying to Ann Lee")).toBeTruthy();
    c.type(" oops ");
    c.key("Enter");
    await settle();
    expect(toastError).toHaveBeenCalledWith("M_FORBIDDEN: not allowed");
    expect(c.field().value).toBe("oops");
    expect(screen.queryByText("Replying to Ann Lee")).toBeNull();
  });
});

describe("Composer: editing", () => {
  it.each([
    ["a text message", message("t", text("old words"), { plain: "old words" }), "old words", false],
    ["a photo's caption", message("p", photo, { plain: "Sunset" }), "Sunset", true],
    ["a message without plain text", message("l", { type: "location", geo: "geo:1,2", description: "Home", live: false, until: null, updated: null }), "Home", true],
  ])("↑ on an empty field edits %s", async (_, item, shown, caption) => {
    const c = mount({ lastOwn: item });
    c.key("ArrowUp");
    await settle();
    expect(screen.getByText("Editing")).toBeTruthy();
    expect(c.field().value).toBe(shown);
    c.type("new words");
    c.key("Enter");
    await settle();
    expect(shell.commands("edit_message").map((x) => x.args)).toEqual([
      { viewId: "!r:hs", eventId: item.eventId, message: { body: "new words", mentions: [], mentionRoom: false }, caption },
    ]);
    expect(sent()).toEqual([]);
    expect(screen.queryByText("Editing")).toBeNull();
  });

  it("leaves ↑ to the caret when there is text, and restores the draft on Escape", async () => {
    const last = message("t", text("old"), { plain: "old" });
    const c = mount({ lastOwn: last });
    c.type("my draft");
    c.key("ArrowUp");
    expect(screen.queryByText("Editing")).toBeNull();
    c.ref.current!.edit(last);
    await settle();
    expect(c.field().value).toBe("old");
    c.type("old, changed");
    expect(DraftStore.get("!r:hs")).toBe("my draft");
    c.key("Escape");
    expect(c.field().value).toBe("my draft");
    expect(screen.queryByText("Editing")).toBeNull();
  });

  it("edits a message still being sent by its transaction id, and a failed edit leaves edit mode", async () => {
    shell.on("edit_message", () => {
      throw "can't edit";
    });
    const c = mount();
    c.type("draft");
    c.ref.current!.edit(message("txn-1", text("x"), { eventId: null, plain: "x" }));
    await settle();
    c.type("y");
    c.key("Enter");
    await settle();
    expect(shell.commands("edit_message")[0].args.eventId).toBe("txn-1");
    expect(toastError).toHaveBeenCalledWith("can't edit");
    expect(c.field().value).toBe("draft");
  });
});

describe("Composer: drafts and typing notices", () => {
  it("keeps a draft per view across remounts and removes it when the message is sent", async () => {
    DraftStore.set("!other:hs", "elsewhere");
    let c = mount();
    c.type("half a thought");
    c.view.unmount();
    c = mount();
    expect(c.field().value).toBe("half a thought");
    c.view.rerender(<Composer viewId="!other:hs" roomId="!other:hs" roomName="Other" members={members} />);
    expect(c.field().value).toBe("elsewhere");
    c.view.rerender(<Composer viewId="!r:hs" roomId="!r:hs" roomName="Lobby" members={members} />);
    c.key("Enter");
    await settle();
    expect(DraftStore.get("!r:hs")).toBe("");
    expect(DraftStore.get("!other:hs")).toBe("elsewhere");
  });

  it("sends one notice for a burst, withdraws it 4 s after the last key, at once when blank, and on unmount", async () => {
    vi.useFakeTimers();
    const c = mount();
    const notices = () => shell.commands("typing").map((x) => x.args.typing);
    for (let s = 0; s < 10; s++) {
      c.type("x".repeat(s + 1));
      vi.advanceTimersByTime(1000);
    }
    expect(notices()).toEqual([true]);
    vi.advanceTimersByTime(2999);
    expect(notices()).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(notices()).toEqual([true, false]);
    c.type("again");
    c.type("");
    expect(notices()).toEqual([true, false, true, false]);
    c.type("and send");
    c.key("Enter");
    expect(notices()).toEqual([true, false, true, false, true, false]);
    c.type("leaving");
    c.view.unmount();
    expect(notices()).toEqual([true, false, true, false, true, false, true, false]);
    expect(shell.commands("typing").every((x) => x.args.roomId === "!r:hs")).toBe(true);
  });

  it("sends no typing notices when the setting is off", () => {
    updateSettings({ sendTyping: false });
    const c = mount();
    c.type("quiet");
    c.type("quieter");
    expect(shell.commands("typing")).toEqual([]);
  });
});

describe("Composer: attachments", () => {
  function pasteFiles(target: Element, files: File[]) {
    const event = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "clipboardData", { value: { files, getData: () => "" } });
    target.dispatchEvent(event);
    return event;
  }

  it("turns a pasted screenshot without a name into one tile with its bytes and type", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1700000000000);
    // Decoding answers like the webview does: a size for a picture it can read.
    vi.stubGlobal(
      "Image",
      class {
        naturalWidth = 640;
        naturalHeight = 480;
        onload: (() => void) | null = null;
        onerror: (() => void) | null = null;
        set src(_: string) {
          queueMicrotask(() => this.onload?.());
        }
      },
    );
    URL.createObjectURL = vi.fn(() => "blob:preview-1");
    URL.revokeObjectURL = vi.fn();
    const c = mount();
    const png = new File([new Uint8Array([137, 80, 78, 71])], "", { type: "image/png" });
    const event = pasteFiles(c.field(), [png]);
    expect(event.defaultPrevented).toBe(true);
    await settle();
    await settle();
    expect(screen.getByText("Send pasted-1700000000000-0.png")).toBeTruthy();
    expect(screen.getByText("Add a caption if you like.")).toBeTruthy();
    expect(screen.getByAltText("pasted-1700000000000-0.png").getAttribute("src")).toBe("blob:preview-1");
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    expect(shell.commands("send_files").map((x) => x.args)).toEqual([
      {
        viewId: "!r:hs",
        files: [
          { bytes: [137, 80, 78, 71], name: "pasted-1700000000000-0.png", mime: "image/png", width: 640, height: 480 },
        ],
        caption: null,
        replyTo: null,
      },
    ]);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:preview-1");
    expect(screen.queryByText(/^Send /)).toBeNull();
  });

  it("leaves a paste without files to the text field", () => {
    const c = mount();
    expect(pasteFiles(c.field(), []).defaultPrevented).toBe(false);
  });

  it("titles the album by its size, closes with the last tile, and retries a failed send with the same files", async () => {
    const c = mount();
    const reply = message("m9", text("look"));
    act(() => {
      c.ref.current!.reply(reply);
      c.ref.current!.addFiles(["/tmp/a.png", "/tmp/b.pdf", "/tmp/c.ogg"].map(attachmentFromPath));
    });
    expect(screen.getByText("Send 3 items")).toBeTruthy();
    expect(screen.getByText("They'll be sent together as one album.")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Remove c.ogg"));
    fireEvent.click(screen.getByLabelText("Remove b.pdf"));
    expect(screen.getByText("Send a.png")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Remove a.png"));
    expect(screen.queryByText("Send a.png")).toBeNull();

    let fail = true;
    shell.on("send_files", () => {
      if (fail) throw "upload failed";
      return null;
    });
    act(() => c.ref.current!.addFiles(["/tmp/a.png", "/tmp/b.pdf"].map(attachmentFromPath)));
    fireEvent.change(screen.getByPlaceholderText("Caption"), { target: { value: "  two files " } });
    fireEvent.keyDown(screen.getByPlaceholderText("Caption"), { key: "Enter" });
    await settle();
    expect(toastError).toHaveBeenCalledWith("upload failed");
    expect(screen.getByText("Send 2 items")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await settle();
    const calls = shell.commands("send_files").map((x) => x.args);
    const expected = {
      viewId: "!r:hs",
      files: [{ path: "/tmp/a.png", name: "a.png" }, { path: "/tmp/b.pdf", name: "b.pdf" }],
      caption: "two files",
      replyTo: "$m9",
    };
    expect(calls).toEqual([expected, expected]);
    expect(screen.queryByText("Send 2 items")).toBeNull();
    expect(screen.queryByText(/Replying to/)).toBeNull();
  });

  it("adds picked paths from the file dialog, and nothing when it is cancelled", async () => {
    const answers: unknown[] = [null, "/home/me/one.jpg", ["/x/two.mp4", "/x/three.txt"]];
    shell.on("plugin:dialog|open", () => answers.shift());
    const c = mount();
    const pickFromMenu = async () => {
      fireEvent.pointerDown(screen.getByLabelText("Attach"), { button: 0, ctrlKey: false, pointerType: "mouse" });
      await settle();
      fireEvent.click(screen.getByRole("menuitem", { name: "Photos, videos & files" }));
      await settle();
    };
    await pickFromMenu();
    expect(screen.queryByText(/^Send /)).toBeNull();
    await pickFromMenu();
    expect(screen.getByText("Send one.jpg")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add more" }));
    await settle();
    expect(screen.getByText("Send 3 items")).toBeTruthy();
    expect(shell.commands("plugin:dialog|open")[0].args).toMatchObject({ multiple: true });
    void c;
  });
});

describe("Composer: live-location banner", () => {
  it("follows the store and stops the room's share", async () => {
    shell.on("start_live_location", () => null).on("stop_live_location", () => null);
    const watches: number[] = [];
    Object.defineProperty(navigator, "geolocation", {
      configurable: true,
      value: { watchPosition: () => watches.push(1), clearWatch: () => watches.pop() },
    });
    mount();
    expect(screen.queryByText("Sharing your live location")).toBeNull();
    await act(() => LiveLocationStore.start("!r:hs", 15));
    expect(screen.getByText("Sharing your live location")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.queryByText("Sharing your live location")).toBeNull();
    expect(shell.commands("stop_live_location").map((c) => c.args)).toEqual([{ roomId: "!r:hs" }]);
    expect(watches).toEqual([]);
  });
});
