// The narrow column of spaces: "All chats" and one entry per joined space, each with a dot when
// something unread waits in it.

import type { ReactNode } from "react";
import { CompassIcon, HouseIcon, LogOutIcon } from "lucide-react";
import { Avatar } from "../lib/avatar";
import type { RoomDirectoryEntry, RoomSummary } from "../lib/types";
import { cn } from "../lib/utils";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuTrigger } from "../ui/menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "../ui/tooltip";
import { railDot } from "./rules";
import { confirmLeave } from "./RoomRow";

type SpacesRailProps = {
  spaces: readonly RoomDirectoryEntry[];
  rooms: readonly RoomSummary[];
  current: string | null;
  onSelect: (spaceId: string | null) => void;
  onBrowse: (space: RoomDirectoryEntry) => void;
};

function RailEntry(props: { label: string; current: boolean; dot: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={props.label}
          data-current={props.current}
          onClick={props.onClick}
          className={cn(
            "relative flex size-11 shrink-0 items-center justify-center rounded-xl transition-colors hover:bg-accent",
            props.current && "bg-accent ring-2 ring-primary",
          )}
        >
          {props.children}
          {props.dot && !props.current && (
            <span data-rail-dot className="absolute -top-0.5 -right-0.5 size-2.5 rounded-full bg-primary" />
          )}
        </button>
      </TooltipTrigger>
      <TooltipContent side="right">{props.label}</TooltipContent>
    </Tooltip>
  );
}

export function SpacesRail({ spaces, rooms, current, onSelect, onBrowse }: SpacesRailProps) {
  if (spaces.length === 0) return null;
  return (
    <nav aria-label="Spaces" className="flex h-full w-16 shrink-0 flex-col items-center gap-2 border-r bg-sidebar py-3">
      <RailEntry label="All chats" current={current === null} dot={railDot(rooms, null)} onClick={() => onSelect(null)}>
        <HouseIcon className="size-5" />
      </RailEntry>
      <div className="h-px w-8 shrink-0 bg-border" />
      <div className="flex min-h-0 flex-1 flex-col items-center gap-2 overflow-y-auto px-1 py-1">
        {spaces.map((space) => (
          <ContextMenu key={space.id}>
            <ContextMenuTrigger asChild>
              <div>
                <RailEntry
                  label={space.name}
                  current={current === space.id}
                  dot={railDot(rooms, space.id)}
                  onClick={() => onSelect(space.id)}
                >
                  <Avatar token={space.avatar} name={space.name} id={space.id} size={38} square />
                </RailEntry>
              </div>
            </ContextMenuTrigger>
            <ContextMenuContent>
              <ContextMenuItem onSelect={() => onBrowse(space)}>
                <CompassIcon /> Browse rooms
              </ContextMenuItem>
              <ContextMenuItem variant="destructive" onSelect={() => void confirmLeave(space.id, space.name)}>
                <LogOutIcon /> Leave space
              </ContextMenuItem>
            </ContextMenuContent>
          </ContextMenu>
        ))}
      </div>
    </nav>
  );
}
