// The area of the selected room: header with the typing line and the room's actions, the pinned
// strip, the main timeline with the composer under it, one side panel, and the media viewer. For a
// room the user is only invited to, the invitation view instead.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { toast } from "sonner";
import {
  InfoIcon,
  LockIcon,
  MessageSquareTextIcon,
  PhoneIcon,
  PinIcon,
  SearchIcon,
  UploadIcon,
  VideoIcon,
  XIcon,
} from "lucide-react";
import { BackendApi, errorText, onTyping, subscription } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import { getSettings } from "../lib/settings";
import { onDragDrop } from "../lib/shell";
import { isDarkTheme } from "../lib/theme";
import type { MemberEntry, MessageItem, RoomDetails, RoomSummary, TimelineItem } from "../lib/types";
import { cn } from "../lib/utils";
import { Button } from "../ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../ui/tooltip";
import { InvitationView } from "../rooms/InvitationView";
import { RoomInfoPanel } from "../rooms/RoomInfoPanel";
import { attachmentFromPath } from "./composer/attachments";
import { Composer, type ComposerHandle } from "./composer/Composer";
import { MediaViewer } from "./MediaViewer";
import { PinnedBanner } from "./PinnedBanner";
import type { MediaViewerItem, MessageActions } from "./timeline/actions";
import { TimelineList } from "./timeline/TimelineList";
import { sameJson } from "./timeline/viewCache";

export type SidePanel =
  | { kind: "none" }
  | { kind: "info" }
  | { kind: "threads" }
  | { kind: "thread"; root: string }
  | { kind: "pinned" };

export type ConversationViewProps = {
  room: RoomSummary;
  focusEvent?: string | null;
  onFocusDone?: () => void;
  onOpenRoom: (target: string) => void;
  onSearch?: () => void;
};

/** Pins are read again this long after the main list last changed its length. */
const PIN_REFRESH_MS = 400;

/** The header's second line when nobody is typing and the room has no topic. */
export function headerFallback(room: RoomSummary, details: RoomDetails | null): string {
  if (room.encrypted) return "End-to-end encrypted";
  if (room.isDm) return "Direct message";
  return `${details ? details.joinedMembers : ""} members`;
}

/** "<a> is typing…", "<a>, <b> are typing…", "<a>, <b> and others are typing…". */
export function typingLine(users: readonly string[]): string {
  if (users.length === 1) return `${users[0]} is typing…`;
  return `${users.slice(0, 2).join(", ")}${users.length > 2 ? " and others" : ""} are typing…`;
}

/** The newest own message that may be edited (↑ in the composer edits it). */
export function lastOwnEditable(items: readonly TimelineItem[]): MessageItem | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind === "message" && it.isOwn && it.editable) return it;
  }
  return null;
}

/** Scrolls a drawn event into the middle of its list and plays its highlight again. */
export function flashEvent(eventId: string): boolean {
  const el = document.getElementById(`ev-${eventId}`);
  if (!el) return false;
  el.scrollIntoView({ behavior: "smooth", block: "center" });
  el.classList.remove("flash");
  void el.offsetWidth;
  el.classList.add("flash");
  return true;
}

function HeaderButton({
  label,
  active,
  disabled,
  onClick,
  children,
}: {
  label: string;
  active: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={label}
          aria-pressed={active}
          disabled={disabled}
          onClick={onClick}
          className={cn(active && "bg-accent text-primary")}
        >
          {children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

/**
 * The room's header: its name, topic or typing line, and the room's actions. A list update redraws
 * the conversation around it, not the header.
 */
const ConversationHeader = memo(function ConversationHeader({
  room,
  typingUsers,
  details,
  panel,
  setPanel,
  onSearch,
}: {
  room: RoomSummary;
  typingUsers: readonly string[];
  details: RoomDetails | null;
  panel: SidePanel;
  setPanel: Dispatch<SetStateAction<SidePanel>>;
  onSearch?: () => void;
}) {
  const startCall = (voice: boolean) => {
    BackendApi.startCall(room.id, getSettings().elementCallUrl, isDarkTheme(), voice).catch((e) => toast.error(errorText(e)));
  };
  const toggle = (kind: "info" | "pinned") => setPanel((p) => (p.kind === kind ? { kind: "none" } : { kind }));
  const threadsOpen = panel.kind === "threads" || panel.kind === "thread";
  return (
    <header className="flex items-center gap-2 border-b px-4 py-2.5">
      <button
        type="button"
        aria-label="Room details"
        onClick={() => toggle("info")}
        className="flex min-w-0 flex-1 items-center gap-3 rounded-lg p-1 text-left hover:bg-accent"
      >
        <Avatar token={room.avatar} name={room.name} id={room.id} size={38} />
        <div className="min-w-0">
          <div className="truncate font-semibold">{room.name}</div>
          <div className="flex items-center gap-1 truncate text-xs text-muted-foreground" data-slot="header-line">
            {room.encrypted && <LockIcon className="size-3 shrink-0" />}
            {typingUsers.length > 0 ? (
              <span className="truncate text-primary">{typingLine(typingUsers)}</span>
            ) : (
              <span className="truncate">{room.topic || headerFallback(room, details)}</span>
            )}
          </div>
        </div>
      </button>
      <HeaderButton label="Voice call" active={room.hasCall} onClick={() => startCall(true)}>
        <PhoneIcon />
      </HeaderButton>
      <HeaderButton label={room.hasCall ? "Join call" : "Video call"} active={room.hasCall} onClick={() => startCall(false)}>
        <VideoIcon />
      </HeaderButton>
      <HeaderButton label="Search" active={false} onClick={() => onSearch?.()}>
        <SearchIcon />
      </HeaderButton>
      <HeaderButton label="Threads" active={threadsOpen} onClick={() => setPanel(threadsOpen ? { kind: "none" } : { kind: "threads" })}>
        <MessageSquareTextIcon />
      </HeaderButton>
      <HeaderButton label="Pinned messages" active={panel.kind === "pinned"} onClick={() => toggle("pinned")}>
        <PinIcon />
      </HeaderButton>
      <HeaderButton label="Room info" active={panel.kind === "info"} onClick={() => toggle("info")}>
        <InfoIcon />
      </HeaderButton>
    </header>
  );
});

export function ConversationView({ room, focusEvent = null, onFocusDone, onOpenRoom, onSearch }: ConversationViewProps) {
  const [panel, setPanel] = useState<SidePanel>({ kind: "none" });
  const [details, setDetails] = useState<RoomDetails | null>(null);
  const [members, setMembers] = useState<MemberEntry[]>([]);
  const [pinnedIds, setPinnedIds] = useState<string[]>([]);
  const [pinnedCursor, setPinnedCursor] = useState(0);
  const [typingUsers, setTypingUsers] = useState<readonly string[]>([]);
  const [items, setItems] = useState<readonly TimelineItem[]>([]);
  const [viewer, setViewer] = useState<MediaViewerItem | null>(null);
  // The member card (user details and moderation) plugs in here; the user actions already set it.
  const [, setCardUser] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  // The composer's handle, handed over through a callback ref once it is mounted.
  const [composer, setComposer] = useState<ComposerHandle | null>(null);
  // Drops arrive through one subscription for the view's life; they reach the composer of the moment.
  const composerRef = useRef(composer);
  useLayoutEffect(() => {
    composerRef.current = composer;
  }, [composer]);

  const roomId = room.id;
  const mainViewId = focusEvent ? `${roomId}|event|${focusEvent}` : roomId;

  const loadPins = useCallback(() => {
    // The same pins again keep their list, so that the messages (whose actions carry it) stay as drawn.
    BackendApi.pinnedIds(roomId).then((ids) => setPinnedIds((held) => (sameJson(held, ids) ? held : ids)), () => {});
  }, [roomId]);

  const load = useCallback(() => {
    // Independent requests; each answer replaces its own state, failures leave what is shown.
    BackendApi.roomInfo(roomId).then(setDetails, () => {});
    BackendApi.members(roomId).then(setMembers, () => {});
    loadPins();
  }, [roomId, loadPins]);

  useEffect(() => {
    setPanel({ kind: "none" });
    setTypingUsers([]);
    setDetails(null);
    setMembers([]);
    if (room.isInvite) return;
    load();
    return subscription(() =>
      onTyping((rid, users) => {
        if (rid === roomId) setTypingUsers(users);
      }),
    );
  }, [roomId, room.isInvite, load]);

  // A burst of timeline updates costs one pins request.
  const count = items.length;
  useEffect(() => {
    if (room.isInvite) return;
    const timer = setTimeout(loadPins, PIN_REFRESH_MS);
    return () => clearTimeout(timer);
  }, [count, room.isInvite, loadPins]);

  useEffect(() => {
    if (room.isInvite) return;
    return subscription(() =>
      onDragDrop((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else {
          setDragging(false);
          if (e.paths && e.paths.length > 0) composerRef.current?.addFiles(e.paths.map(attachmentFromPath));
        }
      }),
    );
  }, [room.isInvite]);

  const onJump = useCallback(
    (eventId: string) => {
      if (!eventId) onFocusDone?.();
      else if (!flashEvent(eventId)) onOpenRoom(`${roomId}#${eventId}`);
    },
    [roomId, onFocusDone, onOpenRoom],
  );

  const onReply = useCallback((item: MessageItem) => composer?.reply(item), [composer]);
  const onEdit = useCallback((item: MessageItem) => composer?.edit(item), [composer]);
  const pinnedSet = useMemo(() => new Set(pinnedIds), [pinnedIds]);
  const actions = useMemo<MessageActions>(
    () => ({
      viewId: mainViewId,
      roomId,
      inThread: false,
      pinned: pinnedSet,
      canPin: details?.canPin ?? false,
      canRedactOthers: details?.canRedactOthers ?? false,
      onReply,
      onEdit,
      onThread: (root) => setPanel({ kind: "thread", root }),
      onJump,
      onView: (token, name, kind, mime) => setViewer({ token, name, kind, mime }),
      onUser: setCardUser,
    }),
    [mainViewId, roomId, pinnedSet, details?.canPin, details?.canRedactOthers, onJump, onReply, onEdit],
  );
  const pinnedActions = useMemo<MessageActions>(() => ({ ...actions, viewId: `${roomId}|pinned` }), [actions, roomId]);
  const lastOwn = useMemo(() => lastOwnEditable(items), [items]);

  // Every list update redraws this view (the banner and the pins timer read the items); the list
  // and the composer are the same elements then, so React passes over them.
  const isDm = room.isDm;
  const timeline = useMemo(
    () => (
      <TimelineList
        key={mainViewId}
        viewId={mainViewId}
        roomId={roomId}
        kind={focusEvent ? "event" : "live"}
        target={focusEvent}
        actions={actions}
        showSender={!isDm}
        onItems={setItems}
      />
    ),
    [mainViewId, roomId, focusEvent, actions, isDm],
  );
  const roomName = room.name;
  // The composer always writes into the room's live view, also while an earlier event is shown.
  const composerView = useMemo(
    () => <Composer ref={setComposer} viewId={roomId} roomId={roomId} roomName={roomName} members={members} lastOwn={lastOwn} />,
    [roomId, roomName, members, lastOwn],
  );


  if (room.isInvite) return <InvitationView room={room} />;

  return (
    <div className="relative flex min-h-0 min-w-0 flex-1" data-slot="conversation">
      <section className="flex min-w-0 flex-1 flex-col">
        <ConversationHeader room={room} typingUsers={typingUsers} details={details} panel={panel} setPanel={setPanel} onSearch={onSearch} />
        <PinnedBanner
          pinnedIds={pinnedIds}
          cursor={pinnedCursor}
          items={items}
          onNext={() => setPinnedCursor((c) => c + 1)}
          onJump={onJump}
        />
        {focusEvent && (
          <div className="flex items-center justify-between border-b bg-muted/50 px-4 py-1.5 text-xs" data-slot="focused-bar">
            <span>Viewing an earlier message</span>
            <Button variant="ghost" size="xs" onClick={() => onFocusDone?.()}>
              <XIcon /> Back to latest
            </Button>
          </div>
        )}
        {timeline}
        {composerView}
      </section>
      {(panel.kind === "info" || panel.kind === "pinned") && (
        <aside className="fade-in flex w-[30vw] max-w-[380px] min-w-[300px] flex-col border-l" data-slot="side-panel" data-panel={panel.kind}>
          {panel.kind === "info" && details && (
            <RoomInfoPanel
              room={room}
              info={details}
              members={members}
              onClose={() => setPanel({ kind: "none" })}
              onChanged={load}
              onUser={setCardUser}
              onLeft={() => setPanel({ kind: "none" })}
            />
          )}
          {panel.kind === "pinned" && (
            <>
              <div className="flex items-center justify-between border-b px-4 py-2.5 font-semibold">
                <span className="flex items-center gap-1.5">
                  <PinIcon className="size-4" /> Pinned messages
                </span>
                <Button variant="ghost" size="icon-sm" aria-label="Close" onClick={() => setPanel({ kind: "none" })}>
                  <XIcon />
                </Button>
              </div>
              <TimelineList
                key={`${roomId}|pinned`}
                viewId={`${roomId}|pinned`}
                roomId={roomId}
                kind="pinned"
                actions={pinnedActions}
                showSender
                live={false}
                markRead={false}
                empty={<div className="p-6 text-center text-sm text-muted-foreground">No pinned messages yet. Pin one from its ⋯ menu.</div>}
              />
            </>
          )}
        </aside>
      )}
      {/* The threads panel (the list, and one thread with its own composer) plugs in here as the side
          column for "threads" and "thread"; it receives `actions` with inThread set. */}
      {dragging && (
        <div
          data-slot="drop-overlay"
          className="pointer-events-none absolute inset-0 z-40 flex items-center justify-center bg-background/70 backdrop-blur-sm"
        >
          <div className="flex flex-col items-center gap-2 rounded-2xl border-2 border-dashed border-primary px-10 py-8 text-primary">
            <UploadIcon className="size-8" />
            <span className="font-medium">Drop to send to {room.name}</span>
          </div>
        </div>
      )}
      {viewer && <MediaViewer item={viewer} onClose={() => setViewer(null)} />}
    </div>
  );
}
