// The narrow column of spaces: "All chats" and one entry per joined space, each with a dot when
// something unread waits in it.

import { memo, type ReactNode } from "react";
import { CompassIcon, HouseIcon, LogOutIcon } from "lucide-react";
import { Avatar } from "../lib/avatar";
import { useLatestCallback } from "../lib/latest";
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
  // The dots are all that a "rooms" event changes here ("1" or "0" for "All chats", then for each
  // space), so the entries redraw only when a dot does.
  const dots = spaces.length === 0 ? "" : [null, ...spaces.map((s) => s.id)].map((id) => (railDot(rooms, id) ? "1" : "0")).join("");
  const select = useLatestCallback(onSelect);
  const browse = useLatestCallback(onBrowse);
  if (spaces.length === 0) return null;
  return <RailEntries spaces={spaces} current={current} dots={dots} onSelect={select} onBrowse={browse} />;
}

type RailEntriesProps = Omit<SpacesRailProps, "rooms"> & { dots: string };

const RailEntries = memo(function RailEntries({ spaces, current, dots, onSelect, onBrowse }: RailEntriesProps) {
  return (
    <nav aria-label="Spaces" className="flex h-full w-16 shrink-0 flex-col items-center gap-2 border-r bg-sidebar py-3">
      <RailEntry label="All chats" current={current === null} dot={dots[0] === "1"} onClick={() => onSelect(null)}>
        <HouseIcon className="size-5" />
      </RailEntry>
      <div className="h-px w-8 shrink-0 bg-border" />
      <div className="flex min-h-0 flex-1 flex-col items-center gap-2 overflow-y-auto px-1 py-1">
        {spaces.map((space, i) => (
          <ContextMenu key={space.id}>
            <ContextMenuTrigger asChild>
              <div>
                <RailEntry
                  label={space.name}
                  current={current === space.id}
                  dot={dots[i + 1] === "1"}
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
});
