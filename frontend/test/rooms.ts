// Room records for the page's tests: every field present, each test overriding what it checks.
import type { RoomSummary } from "../lib/types";

export function summary(id: string, over: Partial<RoomSummary> = {}): RoomSummary {
  return {
    id,
    name: id,
    avatar: null,
    isDm: false,
    isInvite: false,
    isSpace: false,
    encrypted: false,
    unread: 0,
    unreadMessages: 0,
    mentions: 0,
    markedUnread: false,
    favourite: false,
    lowPriority: false,
    mode: null,
    hasCall: false,
    spaces: [],
    topic: null,
    preview: null,
    ts: 0,
    ...over,
  };
}
