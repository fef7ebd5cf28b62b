// One room of the list: avatar, name, time, preview and badge, and the items of its context menu.
// Rows are memoised on the summary's content, so a "rooms" event redraws only the rows that
// changed. The list holds one context menu for all its rows (RoomList), so a row costs no menu
// machinery until it is right-clicked.

import { memo } from "react";
import {
  AtSignIcon,
  BellIcon,
  BellOffIcon,
  BellRingIcon,
  CheckIcon,
  ChevronDownIcon,
  LockIcon,
  LogOutIcon,
  PhoneIcon,
  StarIcon,
} from "lucide-react";
import { BackendApi, toastOnFailure } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import { formatListTime } from "../lib/format";
import { confirmDialog } from "../lib/shell";
import type { NotificationMode, RoomSummary } from "../lib/types";
import { cn } from "../lib/utils";
import {
  ContextMenuItem,
  ContextMenuRadioGroup,
  ContextMenuRadioItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
} from "../ui/menu";
import { hasUnread, isEmphasised, isMuted, rowBadge, sameSummary, type RowBadge as Badge } from "./rules";

/** Asks before leaving; only OK sends the command. */
export async function confirmLeave(roomId: string, name: string): Promise<void> {
  if (await confirmDialog(`Leave ${name}?`)) toastOnFailure(BackendApi.leave(roomId));
}

/** The row menu's notification modes; "default" travels as null. */
export function setModeFromMenu(roomId: string, value: string): void {
  const mode = value === "default" ? null : (value as NotificationMode);
  toastOnFailure(BackendApi.setNotificationMode(roomId, mode));
}

function RowBadge({ badge }: { badge: Badge }) {
  switch (badge.kind) {
    case "mention":
      return (
        <span data-badge="mention" className="flex h-5 min-w-5 items-center justify-center rounded-full bg-primary px-1 text-primary-foreground">
          <AtSignIcon className="size-3" />
        </span>
      );
    case "count":
      return (
        <span data-badge="count" className="flex h-5 min-w-5 items-center justify-center rounded-full bg-primary px-1.5 text-[11px] font-semibold text-primary-foreground">
          {badge.text}
        </span>
      );
    case "dot":
      return (
        <span
          data-badge="dot"
          data-muted={badge.muted}
          className={cn("size-2.5 rounded-full", badge.muted ? "bg-muted-foreground" : "bg-primary")}
        />
      );
    default:
      return null;
  }
}

type RoomRowProps = { room: RoomSummary; selected: boolean; onSelect: (roomId: string) => void };

// The row is one grid: avatar, then the name and the time over the second line and its badge. It
// keeps the number of elements small, since the list draws every room and each element costs
// style and layout.
function RoomRowView({ room, selected, onSelect }: RoomRowProps) {
  const emphasised = isEmphasised(room);
  const second = room.isInvite ? "Invitation" : (room.preview ?? room.topic ?? "");
  const time = room.ts ? formatListTime(room.ts) : "";
  const muted = isMuted(room);
  const badge = rowBadge(room);
  const hasTrailer = muted || badge.kind !== "none";
  const nameClass = cn("truncate", emphasised ? "font-semibold" : "font-medium");
  const avatar = <Avatar token={room.avatar} name={room.name} id={room.id} size={44} className={room.hasCall ? undefined : "row-span-2 mr-2"} />;
  return (
    <button
      type="button"
      data-room-id={room.id}
      data-selected={selected}
      data-emphasised={emphasised}
      onClick={() => onSelect(room.id)}
      className={cn(
        // Every row stays in the document, but the browser neither lays out nor paints the inside
        // of rows out of view (a row is 60 px tall) until they scroll near.
        "grid w-full grid-cols-[auto_minmax(0,1fr)_auto] content-center items-center gap-x-1 rounded-lg px-2 py-2 text-left transition-colors [contain-intrinsic-size:auto_60px] [content-visibility:auto]",
        selected ? "bg-accent" : "hover:bg-accent",
      )}
    >
      {room.hasCall ? (
        <span className="relative row-span-2 mr-2">
          {avatar}
          <span className="absolute -right-0.5 -bottom-0.5 flex size-5 items-center justify-center rounded-full bg-green-600 text-white">
            <PhoneIcon className="size-3" />
          </span>
        </span>
      ) : (
        avatar
      )}
      {room.encrypted || room.favourite ? (
        <span className={cn("flex min-w-0 items-center gap-1", !time && "col-span-2")}>
          <span className={nameClass}>{room.name}</span>
          {room.encrypted && <LockIcon aria-label="Encrypted" className="size-3 shrink-0 text-muted-foreground" />}
          {room.favourite && <StarIcon aria-label="Favourite" className="size-3 shrink-0 fill-amber-400 text-amber-400" />}
        </span>
      ) : (
        <span className={cn(nameClass, !time && "col-span-2")}>{room.name}</span>
      )}
      {time && (
        <span className={cn("pl-1 text-right text-[11px]", emphasised ? "text-primary" : "text-muted-foreground")}>{time}</span>
      )}
      <span className={cn("truncate text-sm", !hasTrailer && "col-span-2", emphasised ? "text-foreground" : "text-muted-foreground")}>
        {second}
      </span>
      {hasTrailer && (
        <span className="flex items-center justify-end gap-1">
          {muted && <BellOffIcon aria-label="Muted" className="size-3.5 shrink-0 text-muted-foreground" />}
          <RowBadge badge={badge} />
        </span>
      )}
    </button>
  );
}

/** The items of a row's context menu (the list draws them inside its one context menu). */
export function RoomRowMenu({ room }: { room: RoomSummary }) {
  if (room.isInvite)
    return (
      <>
        <ContextMenuItem onSelect={() => toastOnFailure(BackendApi.join(room.id))}>
          <CheckIcon /> Accept invite
        </ContextMenuItem>
        <ContextMenuItem variant="destructive" onSelect={() => toastOnFailure(BackendApi.leave(room.id))}>
          Decline
        </ContextMenuItem>
      </>
    );
  return (
    <>
      <ContextMenuItem onSelect={() => toastOnFailure(BackendApi.setMarkedUnread(room.id, !hasUnread(room)))}>
        {hasUnread(room) ? "Mark as read" : "Mark as unread"}
      </ContextMenuItem>
      <ContextMenuItem onSelect={() => toastOnFailure(BackendApi.setFavourite(room.id, !room.favourite))}>
        <StarIcon /> {room.favourite ? "Remove from favourites" : "Favourite"}
      </ContextMenuItem>
      <ContextMenuItem onSelect={() => toastOnFailure(BackendApi.setLowPriority(room.id, !room.lowPriority))}>
        <ChevronDownIcon /> {room.lowPriority ? "Remove from low priority" : "Low priority"}
      </ContextMenuItem>
      <ContextMenuSub>
        <ContextMenuSubTrigger>
          <BellIcon /> Notifications
        </ContextMenuSubTrigger>
        <ContextMenuSubContent>
          <ContextMenuRadioGroup value={room.mode ?? "default"} onValueChange={(v) => setModeFromMenu(room.id, v)}>
            <ContextMenuRadioItem value="default">Default</ContextMenuRadioItem>
            <ContextMenuRadioItem value="all">
              <BellRingIcon /> All messages
            </ContextMenuRadioItem>
            <ContextMenuRadioItem value="mentions">
              <AtSignIcon /> Mentions &amp; keywords
            </ContextMenuRadioItem>
            <ContextMenuRadioItem value="mute">
              <BellOffIcon /> Mute
            </ContextMenuRadioItem>
          </ContextMenuRadioGroup>
        </ContextMenuSubContent>
      </ContextMenuSub>
      <ContextMenuSeparator />
      <ContextMenuItem variant="destructive" onSelect={() => void confirmLeave(room.id, room.name)}>
        <LogOutIcon /> Leave
      </ContextMenuItem>
    </>
  );
}

export const RoomRow = memo(
  RoomRowView,
  (a, b) => a.selected === b.selected && a.onSelect === b.onSelect && sameSummary(a.room, b.room),
);
