// The page's road to the backend: one method per command, the event subscriptions, the text
// shown for a failure, and the address of a media item.

import { toast } from "sonner";
import { convertFileSrc, invoke, listen } from "./shell";
import type {
  AccountProfile,
  DeviceEntry,
  DeviceState,
  DiscoveredServer,
  FileSpec,
  MemberEntry,
  MessageSearchHit,
  NotificationDefaults,
  NotificationMode,
  Outgoing,
  RoomDetails,
  RoomDirectoryEntry,
  RoomSummary,
  TimelineItem,
  UpdateInfo,
  UpdateProgress,
  UserSearchHit,
  VerificationFlow,
} from "./types";

/** An optional argument the caller left out travels as JSON null; "" and false stay as they are. */
const opt = <T>(v: T | null | undefined): T | null => (v === undefined || v === null ? null : v);

export type CreateRoomOptions = {
  name: string;
  topic?: string | null;
  public: boolean;
  alias?: string | null;
  encrypted: boolean;
  parent?: string | null;
};

type NoArgs = Record<string, never>;
/** A command's argument object and its result, as types; the value itself is never read. */
type Command<Args, Result> = { args: Args; result: Result };
const command = <Args, Result>() => undefined as unknown as Command<Args, Result>;

/**
 * Every backend command the page sends, by name, with its argument object and its result. The
 * methods below and the two direct commands go through `call`, which checks both against this map;
 * its names are compared with the backend's command table by a test.
 */
export const COMMANDS = {
  discover: command<{ server: string }, DiscoveredServer>(),
  login_password: command<{ server: string; user: string; password: string }, AccountProfile>(),
  login_oauth: command<{ server: string }, AccountProfile>(),
  restore: command<NoArgs, AccountProfile | null>(),
  logout: command<NoArgs, null>(),
  me: command<NoArgs, AccountProfile>(),
  set_notifications_enabled: command<{ enabled: boolean; sound: boolean }, null>(),
  open_logs: command<NoArgs, null>(),

  open_view: command<{ viewId: string; roomId: string; kind: string; target: string | null }, null>(),
  close_view: command<{ viewId: string }, null>(),
  paginate: command<{ viewId: string; forwards: boolean }, boolean>(),
  send_message: command<{ viewId: string; message: Outgoing }, null>(),
  edit_message: command<{ viewId: string; eventId: string; message: Outgoing; caption: boolean }, null>(),
  react: command<{ viewId: string; eventId: string; key: string }, null>(),
  redact: command<{ viewId: string; eventId: string; reason: string | null }, null>(),
  mark_read: command<{ viewId: string; private: boolean }, null>(),
  typing: command<{ roomId: string; typing: boolean }, null>(),
  send_files: command<{ viewId: string; files: FileSpec[]; caption: string | null; replyTo: string | null }, null>(),
  send_location: command<
    { viewId: string; lat: number; lon: number; accuracy: number | null; description: string | null },
    null
  >(),
  start_live_location: command<{ roomId: string; minutes: number }, null>(),
  update_live_location: command<{ roomId: string; lat: number; lon: number; accuracy: number | null }, null>(),
  stop_live_location: command<{ roomId: string }, null>(),
  live_location_rooms: command<NoArgs, string[]>(),
  create_poll: command<{ viewId: string; question: string; answers: string[]; disclosed: boolean; max: number }, null>(),
  vote: command<{ viewId: string; pollId: string; answers: string[] }, null>(),
  end_poll: command<{ viewId: string; pollId: string }, null>(),
  pinned_ids: command<{ roomId: string }, string[]>(),
  set_pinned: command<{ roomId: string; eventId: string; pinned: boolean }, null>(),
  threads: command<{ roomId: string }, unknown[]>(),
  permalink: command<{ roomId: string; eventId: string }, string>(),
  link_preview: command<{ url: string }, unknown>(),
  save_media: command<{ token: string; path: string }, null>(),

  space_children: command<{ spaceId: string }, RoomDirectoryEntry[]>(),
  set_favourite: command<{ roomId: string; on: boolean }, null>(),
  set_low_priority: command<{ roomId: string; on: boolean }, null>(),
  set_marked_unread: command<{ roomId: string; on: boolean }, null>(),
  set_notification_mode: command<{ roomId: string; mode: NotificationMode | null }, null>(),
  join_room: command<{ target: string; via: string[] }, string>(),
  leave_room: command<{ roomId: string }, null>(),
  forget_room: command<{ roomId: string }, null>(),
  create_room: command<
    {
      name: string;
      topic: string | null;
      public: boolean;
      alias: string | null;
      encrypted: boolean;
      parent: string | null;
    },
    string
  >(),
  start_dm: command<{ userId: string }, string>(),
  search_users: command<{ term: string }, UserSearchHit[]>(),
  public_rooms: command<{ server: string | null; query: string | null }, RoomDirectoryEntry[]>(),
  room_info: command<{ roomId: string }, RoomDetails>(),
  members: command<{ roomId: string }, MemberEntry[]>(),
  invite: command<{ roomId: string; userId: string }, null>(),
  kick: command<{ roomId: string; userId: string; reason: string | null }, null>(),
  ban: command<{ roomId: string; userId: string; reason: string | null }, null>(),
  set_room_name: command<{ roomId: string; name: string }, null>(),
  set_room_topic: command<{ roomId: string; topic: string }, null>(),
  enable_encryption: command<{ roomId: string }, null>(),
  set_ignored: command<{ userId: string; ignored: boolean }, null>(),
  ignored_users: command<NoArgs, string[]>(),

  set_display_name: command<{ name: string }, null>(),
  set_avatar: command<{ path: string }, null>(),
  devices: command<NoArgs, DeviceEntry[]>(),
  rename_device: command<{ deviceId: string; name: string }, null>(),
  delete_devices: command<{ deviceIds: string[]; password: string | null }, null>(),
  account_url: command<NoArgs, string | null>(),
  security_state: command<NoArgs, unknown>(),
  recover: command<{ key: string }, null>(),
  enable_recovery: command<{ passphrase: string | null }, string>(),
  reset_recovery_key: command<NoArgs, string>(),
  verify_self: command<NoArgs, string>(),
  verify_user: command<{ userId: string }, string>(),
  verification_action: command<{ flowId: string; action: string }, null>(),
  user_verified: command<{ userId: string }, boolean>(),
  notification_defaults: command<NoArgs, NotificationDefaults>(),
  set_notification_default: command<{ dm: boolean; mode: NotificationMode }, null>(),
  set_push_rule: command<{ rule: string; on: boolean }, null>(),
  search: command<{ query: string; roomId: string | null }, MessageSearchHit[]>(),
  start_call: command<{ roomId: string; url: string; dark: boolean; voice: boolean }, null>(),
  check_update: command<{ source: string }, UpdateInfo>(),
  install_update: command<{ url: string }, null>(),
};

export type Commands = typeof COMMANDS;
export type CommandName = keyof Commands;

/** Sends one command with its arguments, typed by the map above. */
export function call<K extends CommandName>(cmd: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
  return invoke<Commands[K]["result"]>(cmd, args as Record<string, unknown>);
}

export const BackendApi = {
  discover: (server: string) => call("discover", { server }),
  loginPassword: (server: string, user: string, password: string) =>
    call("login_password", { server, user, password }),
  loginOAuth: (server: string) => call("login_oauth", { server }),
  restore: () => call("restore", {}),
  logout: () => call("logout", {}),
  me: () => call("me", {}),

  openView: (viewId: string, roomId: string, kind: string, target?: string | null) =>
    call("open_view", { viewId, roomId, kind, target: opt(target) }),
  closeView: (viewId: string) => call("close_view", { viewId }),
  paginate: (viewId: string, forwards = false) => call("paginate", { viewId, forwards }),
  send: (viewId: string, message: Outgoing) => call("send_message", { viewId, message }),
  edit: (viewId: string, eventId: string, message: Outgoing, caption = false) =>
    call("edit_message", { viewId, eventId, message, caption }),
  react: (viewId: string, eventId: string, key: string) => call("react", { viewId, eventId, key }),
  redact: (viewId: string, eventId: string, reason?: string | null) =>
    call("redact", { viewId, eventId, reason: opt(reason) }),
  markRead: (viewId: string, isPrivate: boolean) => call("mark_read", { viewId, private: isPrivate }),
  typing: (roomId: string, typing: boolean) => call("typing", { roomId, typing }),
  sendFiles: (viewId: string, files: FileSpec[], caption?: string | null, replyTo?: string | null) =>
    call("send_files", { viewId, files, caption: opt(caption), replyTo: opt(replyTo) }),
  sendLocation: (viewId: string, lat: number, lon: number, accuracy?: number | null, description?: string | null) =>
    call("send_location", { viewId, lat, lon, accuracy: opt(accuracy), description: opt(description) }),
  startLiveLocation: (roomId: string, minutes: number) => call("start_live_location", { roomId, minutes }),
  updateLiveLocation: (roomId: string, lat: number, lon: number, accuracy?: number | null) =>
    call("update_live_location", { roomId, lat, lon, accuracy: opt(accuracy) }),
  stopLiveLocation: (roomId: string) => call("stop_live_location", { roomId }),
  liveLocationRooms: () => call("live_location_rooms", {}),
  createPoll: (viewId: string, question: string, answers: string[], disclosed: boolean, max: number) =>
    call("create_poll", { viewId, question, answers, disclosed, max }),
  vote: (viewId: string, pollId: string, answers: string[]) => call("vote", { viewId, pollId, answers }),
  endPoll: (viewId: string, pollId: string) => call("end_poll", { viewId, pollId }),
  pinnedIds: (roomId: string) => call("pinned_ids", { roomId }),
  setPinned: (roomId: string, eventId: string, pinned: boolean) => call("set_pinned", { roomId, eventId, pinned }),
  threads: (roomId: string) => call("threads", { roomId }),
  permalink: (roomId: string, eventId: string) => call("permalink", { roomId, eventId }),
  linkPreview: (url: string) => call("link_preview", { url }),
  saveMedia: (token: string, path: string) => call("save_media", { token, path }),

  spaceChildren: (spaceId: string) => call("space_children", { spaceId }),
  setFavourite: (roomId: string, on: boolean) => call("set_favourite", { roomId, on }),
  setLowPriority: (roomId: string, on: boolean) => call("set_low_priority", { roomId, on }),
  setMarkedUnread: (roomId: string, on: boolean) => call("set_marked_unread", { roomId, on }),
  setNotificationMode: (roomId: string, mode: NotificationMode | null) =>
    call("set_notification_mode", { roomId, mode }),
  join: (target: string, via: string[] = []) => call("join_room", { target, via }),
  leave: (roomId: string) => call("leave_room", { roomId }),
  forget: (roomId: string) => call("forget_room", { roomId }),
  createRoom: (o: CreateRoomOptions) =>
    call("create_room", {
      name: o.name,
      topic: opt(o.topic),
      public: o.public,
      alias: opt(o.alias),
      encrypted: o.encrypted,
      parent: opt(o.parent),
    }),
  startDm: (userId: string) => call("start_dm", { userId }),
  searchUsers: (term: string) => call("search_users", { term }),
  publicRooms: (server?: string | null, query?: string | null) =>
    call("public_rooms", { server: opt(server), query: opt(query) }),
  roomInfo: (roomId: string) => call("room_info", { roomId }),
  members: (roomId: string) => call("members", { roomId }),
  invite: (roomId: string, userId: string) => call("invite", { roomId, userId }),
  kick: (roomId: string, userId: string, reason?: string | null) =>
    call("kick", { roomId, userId, reason: opt(reason) }),
  ban: (roomId: string, userId: string, reason?: string | null) => call("ban", { roomId, userId, reason: opt(reason) }),
  setRoomName: (roomId: string, name: string) => call("set_room_name", { roomId, name }),
  setRoomTopic: (roomId: string, topic: string) => call("set_room_topic", { roomId, topic }),
  enableEncryption: (roomId: string) => call("enable_encryption", { roomId }),
  setIgnored: (userId: string, ignored: boolean) => call("set_ignored", { userId, ignored }),
  ignoredUsers: () => call("ignored_users", {}),

  setDisplayName: (name: string) => call("set_display_name", { name }),
  setAvatar: (path: string) => call("set_avatar", { path }),
  devices: () => call("devices", {}),
  renameDevice: (deviceId: string, name: string) => call("rename_device", { deviceId, name }),
  deleteDevices: (deviceIds: string[], password?: string | null) =>
    call("delete_devices", { deviceIds, password: opt(password) }),
  accountUrl: () => call("account_url", {}),
  security: () => call("security_state", {}),
  recover: (key: string) => call("recover", { key }),
  enableRecovery: (passphrase?: string | null) => call("enable_recovery", { passphrase: opt(passphrase) }),
  resetRecoveryKey: () => call("reset_recovery_key", {}),
  verifySelf: () => call("verify_self", {}),
  verifyUser: (userId: string) => call("verify_user", { userId }),
  verificationAction: (flowId: string, action: string) => call("verification_action", { flowId, action }),
  userVerified: (userId: string) => call("user_verified", { userId }),
  notificationDefaults: () => call("notification_defaults", {}),
  setNotificationDefault: (dm: boolean, mode: NotificationMode) => call("set_notification_default", { dm, mode }),
  setPushRule: (rule: string, on: boolean) => call("set_push_rule", { rule, on }),
  search: (query: string, roomId?: string | null) => call("search", { query, roomId: opt(roomId) }),
  startCall: (roomId: string, url: string, dark: boolean, voice: boolean) =>
    call("start_call", { roomId, url, dark, voice }),
  checkUpdate: (source: string) => call("check_update", { source }),
  installUpdate: (url: string) => call("install_update", { url }),
};

/** The two switches that desktop notifications obey; sent without waiting, failures ignored. */
export function setNotificationsEnabled(enabled: boolean, sound: boolean): void {
  call("set_notifications_enabled", { enabled, sound }).catch(() => {});
}

/** Opens the log folder in the file manager. */
export function openLogs(): Promise<null> {
  return call("open_logs", {});
}

/** The text shown for a failed command or any other failure. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Lets a command run and reports only its failure, as an error toast. */
export function toastOnFailure(promise: Promise<unknown>): void {
  promise.catch((e) => {
    toast.error(errorText(e));
  });
}

/** The address under which the webview loads a media item through the "media" scheme. */
export function media_url(key: string, size?: number | null, mime?: string | null): string {
  const query = new URLSearchParams();
  if (size) query.append("s", String(size));
  if (mime) query.append("m", mime);
  const base = convertFileSrc(key, "media");
  const q = query.toString();
  return q ? `${base}?${q}` : base;
}

export type Unsubscribe = () => void;

/** Listens to a backend event; the handler receives the payload alone. */
export function onBackendEvent<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return listen(event, (payload) => handler(payload as T));
}

export const onRooms = (h: (rooms: RoomSummary[]) => void) => onBackendEvent("rooms", h);
export const onSpaces = (h: (spaces: RoomDirectoryEntry[]) => void) => onBackendEvent("spaces", h);
export const onTimeline = (h: (viewId: string, items: TimelineItem[]) => void) =>
  onBackendEvent<{ viewId: string; items: TimelineItem[] }>("timeline", (p) => h(p.viewId, p.items));
export const onTyping = (h: (roomId: string, users: string[]) => void) =>
  onBackendEvent<{ roomId: string; users: string[] }>("typing", (p) => h(p.roomId, p.users));
export const onVerification = (h: (flow: VerificationFlow) => void) => onBackendEvent("verification", h);
export const onDeviceVerified = (h: (state: DeviceState) => void) => onBackendEvent("device_verified", h);
export const onUpdateProgress = (h: (progress: UpdateProgress) => void) => onBackendEvent("update_progress", h);
export const onDeviceKeysMismatch = (h: () => void) => onBackendEvent("device_keys_mismatch", () => h());
export const onOpenLink = (h: (link: string) => void) => onBackendEvent("open_link", h);

/**
 * Registers a subscription for the life of a component: call it in an effect and return its
 * result. The listener is released also when the component is gone before registration settles.
 */
export function subscription(register: () => Promise<Unsubscribe>): () => void {
  let cancelled = false;
  let release: Unsubscribe | null = null;
  register().then(
    (off) => {
      if (cancelled) off();
      else release = off;
    },
    () => {},
  );
  return () => {
    cancelled = true;
    if (release) {
      release();
      release = null;
    }
  };
}
