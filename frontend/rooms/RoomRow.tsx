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
  LogOutIcon,
  PhoneIcon,
  StarIcon,
} from "lucide-react";
import { BackendApi, toastOnFailure } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import { formatListTime } from "../lib/format";
import { confirmDialog } from "../lib/shell";
import type { NotificationMode, RoomSummary } from "../lib/types";
import {
  ContextMenuItem,
  ContextMenuRadioGroup,
  ContextMenuRadioItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
} from "../ui/menu";
import "./rooms.css";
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
        <span data-badge="mention" className="room-row-pill">
          <AtSignIcon className="room-row-icon" />
        </span>
      );
    case "count":
      return (
        <span data-badge="count" className="room-row-pill">
          {badge.text}
        </span>
      );
    case "dot":
      return <span data-badge="dot" data-muted={badge.muted} className="room-row-dot" />;
    default:
      return null;
  }
}

type RoomRowProps = { room: RoomSummary; selected: boolean; onSelect: (roomId: string) => void };

// The list draws every room, so a row keeps to a few elements with one plain class each (the
// rules are in rooms.css) and marks its state with data attributes: every element, class and
// utility more costs style and layout on each of a thousand rows. The row is laid out as plain
// blocks: the avatar is placed on the left, and the time and the badge float at the right end of
// their lines, so they come before the text they sit beside.
function RoomRowView({ room, selected, onSelect }: RoomRowProps) {
  const emphasised = isEmphasised(room);
  const second = room.isInvite ? "Invitation" : (room.preview ?? room.topic ?? "");
  const time = room.ts ? formatListTime(room.ts) : "";
  const muted = isMuted(room);
  const badge = rowBadge(room);
  const icons = (room.encrypted ? 1 : 0) + (room.favourite ? 1 : 0);
  const avatar = <Avatar token={room.avatar} name={room.name} id={room.id} size={44} className={room.hasCall ? undefined : "room-row-avatar"} />;
  return (
    <button
      type="button"
      className="room-row"
      data-room-id={room.id}
      data-selected={selected}
      data-emphasised={emphasised}
      onClick={() => onSelect(room.id)}
    >
      {room.hasCall ? (
        <span className="room-row-avatar room-row-call">
          {avatar}
          <span className="room-row-phone">
            <PhoneIcon className="room-row-icon" />
          </span>
        </span>
      ) : (
        avatar
      )}
      {time && <span className="room-row-time">{time}</span>}
      {icons > 0 ? (
        <span className="room-row-title" data-icons={icons}>
          <span className="room-row-name">{room.name}</span>
          {room.encrypted && <span role="img" aria-label="Encrypted" className="room-row-mark" data-mark="lock" />}
          {room.favourite && <span role="img" aria-label="Favourite" className="room-row-mark" data-mark="star" />}
        </span>
      ) : (
        <span className="room-row-name">{room.name}</span>
      )}
      {(muted || badge.kind !== "none") && (
        <span className="room-row-trailer">
          {muted && <BellOffIcon aria-label="Muted" className="room-row-icon room-row-muted" />}
          <RowBadge badge={badge} />
        </span>
      )}
      <span className="room-row-second">{second}</span>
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
