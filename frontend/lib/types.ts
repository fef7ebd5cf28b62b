// Records exchanged with the backend (JSON, camelCase keys).

export type MediaKey = string;

export type AccountProfile = {
  userId: string;
  deviceId: string;
  displayName: string | null;
  avatar: MediaKey | null;
};

export type DiscoveredServer = { homeserver: string; oauth: boolean; password: boolean };

export type NotificationMode = "all" | "mentions" | "mute";

export type RoomSummary = {
  id: string;
  name: string;
  avatar: MediaKey | null;
  isDm: boolean;
  isInvite: boolean;
  isSpace: boolean;
  encrypted: boolean;
  unread: number;
  unreadMessages: number;
  mentions: number;
  markedUnread: boolean;
  favourite: boolean;
  lowPriority: boolean;
  mode: NotificationMode | null;
  hasCall: boolean;
  spaces: string[];
  topic: string | null;
  preview: string | null;
  ts: number;
};

export type RoomDirectoryEntry = {
  id: string;
  name: string;
  avatar: MediaKey | null;
  topic: string | null;
  members: number;
  children: number;
  isSpace: boolean;
  joined: boolean;
  invited: boolean;
  alias: string | null;
  via: string[];
};

export type RoomDetails = {
  id: string;
  name: string;
  topic: string | null;
  avatar: MediaKey | null;
  alias: string | null;
  permalink: string | null;
  encrypted: boolean;
  isDm: boolean;
  isPublic: boolean;
  isFavourite: boolean;
  isLowPriority: boolean;
  notificationMode: "default" | NotificationMode;
  defaultMode: NotificationMode;
  joinedMembers: number;
  canInvite: boolean;
  canEdit: boolean;
  canKick: boolean;
  canBan: boolean;
  canPin: boolean;
  canRedactOthers: boolean;
  ownPower: number;
  dmUser: string | null;
};

export type MemberEntry = {
  userId: string;
  name: string;
  avatar: MediaKey | null;
  power: number;
  role: "admin" | "moderator" | "member";
  membership: string;
  ignored: boolean;
};

export type UserSearchHit = { userId: string; name: string | null; avatar: MediaKey | null };

export type ReplyPreview = { eventId: string; sender: string | null; text: string | null };
export type ReactionGroup = { key: string; count: number; mine: boolean; senders: string[] };
export type ReadByUser = { userId: string; avatar: null; name: string };
export type ThreadBadge = { count: number; latestSender: string | null; latestText: string | null };
export type PollChoice = { id: string; text: string; votes: number; mine: boolean };
export type GalleryEntry = {
  kind: "image" | "video" | "file" | "audio";
  media: MediaKey;
  thumb: MediaKey | null;
  name: string;
  width: number | null;
  height: number | null;
  mime: string | null;
};

export type MessageBody =
  | { type: "text"; text: string; html: string | null; emote: boolean; notice: boolean }
  | {
      type: "image";
      media: MediaKey;
      thumb: MediaKey | null;
      width: number | null;
      height: number | null;
      caption: string | null;
      htmlCaption: string | null;
      name: string;
      sticker: boolean;
      mime: string | null;
    }
  | {
      type: "video";
      media: MediaKey;
      thumb: MediaKey | null;
      width: number | null;
      height: number | null;
      caption: string | null;
      name: string;
      duration: number | null;
      mime: string | null;
    }
  | {
      type: "audio";
      media: MediaKey;
      name: string;
      duration: number | null;
      voice: boolean;
      waveform: number[];
      caption: string | null;
      mime: string | null;
    }
  | { type: "file"; media: MediaKey; name: string; size: number | null; caption: string | null; mime: string | null }
  | { type: "gallery"; caption: string | null; items: GalleryEntry[] }
  | {
      type: "location";
      geo: string;
      description: string | null;
      live: boolean;
      until: number | null;
      updated: number | null;
    }
  | {
      type: "poll";
      question: string;
      answers: PollChoice[];
      ended: boolean;
      disclosed: boolean;
      total: number;
      max: number;
    }
  | { type: "redacted" }
  | { type: "encrypted" }
  | { type: "unsupported"; text: string };

export type MessageItem = {
  kind: "message";
  id: string;
  eventId: string | null;
  sender: string;
  senderName: string;
  senderAvatar: MediaKey | null;
  isOwn: boolean;
  ts: number;
  body: MessageBody;
  reactions: ReactionGroup[];
  replyTo: ReplyPreview | null;
  thread: ThreadBadge | null;
  inThread: boolean;
  edited: boolean;
  editable: boolean;
  highlight: boolean;
  readBy: ReadByUser[];
  status: "sending" | "failed" | "sent";
  plain: string | null;
};

export type TimelineItem =
  | MessageItem
  | { kind: "state"; id: string; text: string; ts: number; sender: string; membership: boolean }
  | { kind: "day"; id: string; ts: number }
  | { kind: "readMarker"; id: string }
  | { kind: "start"; id: string };

export type SasEmoji = { symbol: string; description: string };

export type VerificationFlow = {
  flowId: string;
  userId: string;
  own: boolean;
  incoming: boolean;
  state: "waiting" | "requested" | "ready" | "sas" | "confirmed" | "done" | "cancelled";
  emojis: SasEmoji[];
  decimals: number[] | null;
  device: string | null;
  reason: string | null;
};

export type DeviceState = "unknown" | "verified" | "unverified";

export type UpdateInfo = {
  current: string;
  latest: string;
  available: boolean;
  source: string;
  notes: string;
  page: string;
  asset: string | null;
  size: number | null;
};

export type UpdateProgress = { done: number; total: number | null };

export type DeviceEntry = {
  id: string;
  name: string | null;
  lastSeenIp: string | null;
  lastSeenTs: number | null;
  current: boolean;
  verified: boolean;
};

export type NotificationDefaults = {
  group: NotificationMode;
  dm: NotificationMode;
  invites: boolean;
  calls: boolean;
  mentionUser: boolean;
  mentionRoom: boolean;
};

export type MessageSearchHit = {
  roomId: string;
  roomName: string;
  eventId: string;
  sender: string;
  senderName: string;
  text: string;
  ts: number;
};

/** The message argument of sending and editing. */
export type Outgoing = Record<string, unknown>;
/** One file of an upload. */
export type FileSpec = Record<string, unknown>;

/** The Open Graph fields of a web page, as the homeserver's preview service gives them. */
export type LinkPreview = {
  url: string;
  title: string | null;
  description: string | null;
  site: string | null;
  image: MediaKey | null;
};
