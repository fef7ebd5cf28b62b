import { describe, expect, it } from "vitest";
import { messageSummary, stripReplyFallback } from "./summary";
import type { MessageBody, MessageItem } from "./types";

describe("stripReplyFallback", () => {
  it.each([
    ["quoted reply and answer", "> <@a:x> hi\n> there\n\nanswer", "answer"],
    ["only the first quoted run goes", "> q\n\nanswer\n\n> later quote", "answer\n\n> later quote"],
    ["quote without an empty line after it stays", "> q\nanswer", "> q\nanswer"],
    ["no quote", "plain text", "plain text"],
    ["'>' without a space is no quote", ">q\n\nanswer", ">q\n\nanswer"],
    ["a quote ending the text goes with its newline", "> q\n", ""],
  ])("%s", (_name, text, expected) => expect(stripReplyFallback(text)).toBe(expected));
});

describe("messageSummary", () => {
  const item = (body: Partial<MessageBody> & { type: string }) => ({ kind: "message", body }) as unknown as MessageItem;
  it.each([
    [{ type: "text", text: "> q\n\nhello" }, "hello"],
    [{ type: "image", caption: null, sticker: true }, "Sticker"],
    [{ type: "image", caption: null, sticker: false }, "Photo"],
    [{ type: "image", caption: "sunset", sticker: false }, "sunset"],
    [{ type: "video", caption: null }, "Video"],
    [{ type: "audio", voice: true, caption: "c", name: "n" }, "Voice message"],
    [{ type: "audio", voice: false, caption: null, name: "song.ogg" }, "song.ogg"],
    [{ type: "file", caption: null, name: "report.pdf" }, "report.pdf"],
    [{ type: "gallery", caption: null, items: [{}, {}, {}] }, "3 items"],
    [{ type: "location", live: true, description: "home" }, "Live location"],
    [{ type: "location", live: false, description: null }, "Location"],
    [{ type: "poll", question: "Lunch?" }, "Poll: Lunch?"],
    [{ type: "redacted" }, "Message deleted"],
    [{ type: "encrypted" }, "Encrypted message"],
    [{ type: "unsupported", text: "Some event" }, "Some event"],
  ])("%j", (body, expected) => expect(messageSummary(item(body as never))).toBe(expected));
});
