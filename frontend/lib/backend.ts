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

export const BackendApi = {
  discover: (server: string) => invoke<DiscoveredServer>("discover", { server }),
  loginPassword: (server: string, user: string, password: string) =>
    invoke<AccountProfile>("login_password", { server, user, password }),
  loginOAuth: (server: string) => invoke<AccountProfile>("login_oauth", { server }),
  restore: () => invoke<AccountProfile | null>("restore"),
  logout: () => invoke<null>("logout"),
  me: () => invoke<AccountProfile>("me"),

  openView: (viewId: string, roomId: string, kind: string, target?: string | null) =>
    invoke<null>("open_view", { viewId, roomId, kind, target: opt(target) }),
  closeView: (viewId: string) => invoke<null>("close_view", { viewId }),
  paginate: (viewId: string, forwards = false) => invoke<boolean>("paginate", { viewId, forwards }),
  send: (viewId: string, message: Outgoing) => invoke<null>("send_message", { viewId, message }),
  edit: (viewId: string, eventId: string, message: Outgoing, caption = false) =>
    invoke<null>("edit_message", { viewId, eventId, message, caption }),
  react: (viewId: string, eventId: string, key: string) => invoke<null>("react", { viewId, eventId, key }),
  redact: (viewId: string, eventId: string, reason?: string | null) =>
    invoke<null>("redact", { viewId, eventId, reason: opt(reason) }),
  markRead: (viewId: string, isPrivate: boolean) => invoke<null>("mark_read", { viewId, private: isPrivate }),
  typing: (roomId: string, typing: boolean) => invoke<null>("typing", { roomId, typing }),
  sendFiles: (viewId: string, files: FileSpec[], caption?: string | null, replyTo?: string | null) =>
    invoke<null>("send_files", { viewId, files, caption: opt(caption), replyTo: opt(replyTo) }),
  sendLocation: (viewId: string, lat: number, lon: number, accuracy?: number | null, description?: string | null) =>
    invoke<null>("send_location", { viewId, lat, lon, accuracy: opt(accuracy), description: opt(description) }),
  startLiveLocation: (roomId: string, minutes: number) => invoke<null>("start_live_location", { roomId, minutes }),
  updateLiveLocation: (roomId: string, lat: number, lon: number, accuracy?: number | null) =>
    invoke<null>("update_live_location", { roomId, lat, lon, accuracy: opt(accuracy) }),
  stopLiveLocation: (roomId: string) => invoke<null>("stop_live_location", { roomId }),
  liveLocationRooms: () => invoke<string[]>("live_location_rooms"),
  createPoll: (viewId: string, question: string, answers: string[], disclosed: boolean, max: number) =>
    invoke<null>("create_poll", { viewId, question, answers, disclosed, max }),
  vote: (viewId: string, pollId: string, answers: string[]) => invoke<null>("vote", { viewId, pollId, answers }),
  endPoll: (viewId: string, pollId: string) => invoke<null>("end_poll", { viewId, pollId }),
  pinnedIds: (roomId: string) => invoke<string[]>("pinned_ids", { roomId }),
  setPinned: (roomId: string, eventId: string, pinned: boolean) =>
    invoke<null>("set_pinned", { roomId, eventId, pinned }),
  threads: (roomId: string) => invoke<unknown[]>("threads", { roomId }),
  permalink: (roomId: string, eventId: string) => invoke<string>("permalink", { roomId, eventId }),
  linkPreview: (url: string) => invoke<unknown>("link_preview", { url }),
  saveMedia: (token: string, path: string) => invoke<null>("save_media", { token, path }),

  spaceChildren: (spaceId: string) => invoke<RoomDirectoryEntry[]>("space_children", { spaceId }),
  setFavourite: (roomId: string, on: boolean) => invoke<null>("set_favourite", { roomId, on }),
  setLowPriority: (roomId: string, on: boolean) => invoke<null>("set_low_priority", { roomId, on }),
  setMarkedUnread: (roomId: string, on: boolean) => invoke<null>("set_marked_unread", { roomId, on }),
  setNotificationMode: (roomId: string, mode: NotificationMode | null) =>
    invoke<null>("set_notification_mode", { roomId, mode }),
  join: (target: string, via: string[] = []) => invoke<string>("join_room", { target, via }),
  leave: (roomId: string) => invoke<null>("leave_room", { roomId }),
  forget: (roomId: string) => invoke<null>("forget_room", { roomId }),
  createRoom: (o: CreateRoomOptions) =>
    invoke<string>("create_room", {
      name: o.name,
      topic: opt(o.topic),
      public: o.public,
      alias: opt(o.alias),
      encrypted: o.encrypted,
      parent: opt(o.parent),
    }),
  startDm: (userId: string) => invoke<string>("start_dm", { userId }),
  searchUsers: (term: string) => invoke<UserSearchHit[]>("search_users", { term }),
  publicRooms: (server?: string | null, query?: string | null) =>
    invoke<RoomDirectoryEntry[]>("public_rooms", { server: opt(server), query: opt(query) }),
  roomInfo: (roomId: string) => invoke<RoomDetails>("room_info", { roomId }),
  members: (roomId: string) => invoke<MemberEntry[]>("members", { roomId }),
  invite: (roomId: string, userId: string) => invoke<null>("invite", { roomId, userId }),
  kick: (roomId: string, userId: string, reason?: string | null) =>
    invoke<null>("kick", { roomId, userId, reason: opt(reason) }),
  ban: (roomId: string, userId: string, reason?: string | null) =>
    invoke<null>("ban", { roomId, userId, reason: opt(reason) }),
  setRoomName: (roomId: string, name: string) => invoke<null>("set_room_name", { roomId, name }),
  setRoomTopic: (roomId: string, topic: string) => invoke<null>("set_room_topic", { roomId, topic }),
  enableEncryption: (roomId: string) => invoke<null>("enable_encryption", { roomId }),
  setIgnored: (userId: string, ignored: boolean) => invoke<null>("set_ignored", { userId, ignored }),
  ignoredUsers: () => invoke<string[]>("ignored_users"),

  setDisplayName: (name: string) => invoke<null>("set_display_name", { name }),
  setAvatar: (path: string) => invoke<null>("set_avatar", { path }),
  devices: () => invoke<DeviceEntry[]>("devices"),
  renameDevice: (deviceId: string, name: string) => invoke<null>("rename_device", { deviceId, name }),
  deleteDevices: (deviceIds: string[], password?: string | null) =>
    invoke<null>("delete_devices", { deviceIds, password: opt(password) }),
  accountUrl: () => invoke<string | null>("account_url"),
  security: () => invoke<unknown>("security_state"),
  recover: (key: string) => invoke<null>("recover", { key }),
  enableRecovery: (passphrase?: string | null) => invoke<string>("enable_recovery", { passphrase: opt(passphrase) }),
  resetRecoveryKey: () => invoke<string>("reset_recovery_key"),
  verifySelf: () => invoke<string>("verify_self"),
  verifyUser: (userId: string) => invoke<string>("verify_user", { userId }),
  verificationAction: (flowId: string, action: string) => invoke<null>("verification_action", { flowId, action }),
  userVerified: (userId: string) => invoke<boolean>("user_verified", { userId }),
  notificationDefaults: () => invoke<NotificationDefaults>("notification_defaults"),
  setNotificationDefault: (dm: boolean, mode: NotificationMode) =>
    invoke<null>("set_notification_default", { dm, mode }),
  setPushRule: (rule: string, on: boolean) => invoke<null>("set_push_rule", { rule, on }),
  search: (query: string, roomId?: string | null) =>
    invoke<MessageSearchHit[]>("search", { query, roomId: opt(roomId) }),
  startCall: (roomId: string, url: string, dark: boolean, voice: boolean) =>
    invoke<null>("start_call", { roomId, url, dark, voice }),
  checkUpdate: (source: string) => invoke<UpdateInfo>("check_update", { source }),
  installUpdate: (url: string) => invoke<null>("install_update", { url }),
};

/** The two switches that desktop notifications obey; sent without waiting, failures ignored. */
export function setNotificationsEnabled(enabled: boolean, sound: boolean): void {
  invoke("set_notifications_enabled", { enabled, sound }).catch(() => {});
}

/** Opens the log folder in the file manager. */
export function openLogs(): Promise<null> {
  return invoke<null>("open_logs");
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
