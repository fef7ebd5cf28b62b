// What a conversation hands to every message that a list draws.

import type { MessageItem } from "../../lib/types";

export type MediaKind = "image" | "video";

/** What the full-window viewer shows. */
export type MediaViewerItem = { token: string; name: string; kind: MediaKind; mime?: string | null };

export type MessageActions = {
  /** The view whose commands ("react", "redact", "vote") a drawn message sends. */
  viewId: string;
  roomId: string;
  inThread: boolean;
  /** Pinned event ids of the room. */
  pinned: ReadonlySet<string>;
  canPin: boolean;
  canRedactOthers: boolean;
  onReply: (item: MessageItem) => void;
  onEdit: (item: MessageItem) => void;
  onThread: (rootEventId: string) => void;
  /** Scrolls to a drawn event, or opens the room around it; an empty id returns to the live view. */
  onJump: (eventId: string) => void;
  onView: (token: string, name: string, kind: MediaKind, mime?: string | null) => void;
  onUser: (userId: string) => void;
};
