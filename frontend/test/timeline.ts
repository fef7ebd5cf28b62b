// Timeline items for tests: a message with every field at a plain default, and the other kinds.
import type { MessageBody, MessageItem, TimelineItem } from "../lib/types";

export const T0 = Date.UTC(2026, 11, 17, 10, 0, 0);

export function msg(id: string, over: Partial<MessageItem> = {}): MessageItem {
  return {
    kind: "message",
    id,
    eventId: `$${id}`,
    sender: "@alice:example.org",
    senderName: "Alice",
    senderAvatar: null,
    isOwn: false,
    ts: T0,
    body: { type: "text", text: id, html: null, emote: false, notice: false },
    reactions: [],
    replyTo: null,
    thread: null,
    inThread: false,
    edited: false,
    editable: false,
    highlight: false,
    readBy: [],
    status: "sent",
    plain: null,
    ...over,
  };
}

export const text = (t: string, over: Partial<Extract<MessageBody, { type: "text" }>> = {}): MessageBody => ({
  type: "text",
  text: t,
  html: null,
  emote: false,
  notice: false,
  ...over,
});

export const state = (id: string, t: string, ts = T0): TimelineItem => ({
  kind: "state",
  id,
  text: t,
  ts,
  sender: "@alice:example.org",
  membership: true,
});
export const day = (id: string, ts = T0): TimelineItem => ({ kind: "day", id, ts });
export const marker = (id = "marker"): TimelineItem => ({ kind: "readMarker", id });
export const start = (id = "start"): TimelineItem => ({ kind: "start", id });
