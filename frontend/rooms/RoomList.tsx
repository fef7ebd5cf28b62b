// The column of chats: the signed-in user, the text filter, the filter chips and one row per
// visible room. It keeps only the filter text and the active chip; the rooms come from the root.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  CompassIcon,
  HashIcon,
  MessageSquarePlusIcon,
  MoonStarIcon,
  PlusIcon,
  SearchIcon,
  SettingsIcon,
  SunMediumIcon,
  UserPlusIcon,
} from "lucide-react";
import { Avatar } from "../lib/avatar";
import { useLatestCallback } from "../lib/latest";
import { updateSettings } from "../lib/settings";
import { isDarkTheme, useDarkTheme } from "../lib/theme";
import type { AccountProfile, RoomSummary } from "../lib/types";
import { cn } from "../lib/utils";
import { Button } from "../ui/button";
import { Input } from "../ui/input";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuTrigger,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "../ui/menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "../ui/tooltip";
import { FILTERS, inviteCount, steadyRooms, visibleRooms, type RoomFilter } from "./rules";
import { ROW_PX, firstRows, nextChunk, rowsToDraw } from "./drawing";
import { RoomRow, RoomRowMenu } from "./RoomRow";

export type NewChatKind = "dm" | "room" | "explore" | "join";

type RoomListProps = {
  me: AccountProfile;
  rooms: readonly RoomSummary[];
  loaded: boolean;
  selectedRoom: string | null;
  space: { id: string; name: string | undefined } | null;
  onSelect: (roomId: string) => void;
  onSettings: () => void;
  onNewChat: (kind: NewChatKind) => void;
  onSearch: () => void;
  onBrowseSpace: () => void;
};

function IconButton(props: { label: string; tooltip?: string; onClick?: () => void; children: React.ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-sm" aria-label={props.label} onClick={props.onClick}>
          {props.children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{props.tooltip ?? props.label}</TooltipContent>
    </Tooltip>
  );
}

export function RoomList(props: RoomListProps) {
  const { me, rooms, loaded, selectedRoom, space, onSelect } = props;
  const [filterText, setFilterText] = useState("");
  const [filter, setFilter] = useState<RoomFilter>("all");
  // The root hands new arrow functions on every render; the header and the filters keep still
  // through a "rooms" event, which changes none of what they show but the invite count.
  const onSettings = useLatestCallback(props.onSettings);
  const onNewChat = useLatestCallback(props.onNewChat);
  const onSearch = useLatestCallback(props.onSearch);
  const onBrowseSpace = useLatestCallback(props.onBrowseSpace);

  const spaceId = space?.id ?? null;
  // Each event brings new objects for every room. Unchanged summaries keep their earlier objects,
  // and an unchanged visible list its earlier array, so that an event changing one room redraws
  // one row and React passes over the others without comparing them.
  const [steady] = useState(steadyRooms);
  const kept = useMemo(() => steady.rooms(rooms), [steady, rooms]);
  const visible = useMemo(
    () => steady.visible(visibleRooms(kept, filterText, filter, spaceId)),
    [steady, kept, filterText, filter, spaceId],
  );
  const invites = useMemo(() => inviteCount(rooms), [rooms]);
  const select = useCallback((id: string) => onSelect(id), [onSelect]);
  const rows = useMemo(
    () => visible.map((room) => <RoomRow key={room.id} room={room} selected={room.id === selectedRoom} onSelect={select} />),
    [visible, selectedRoom, select],
  );
  const selectedIndex = useMemo(
    () => (selectedRoom === null ? -1 : visible.findIndex((r) => r.id === selectedRoom)),
    [visible, selectedRoom],
  );
  // Rows that the list may draw at once: those drawn before and the chunks added since. A list that
  // shrinks forgets the rows it no longer has, so that growing again draws the new rows in chunks.
  const [filled, setFilled] = useState(0);
  if (filled > visible.length) setFilled(visible.length);
  const total = visible.length;
  const drawn = rowsToDraw(total, filled, firstRows(window.innerHeight, selectedIndex));
  // The chunk added reads the list as it is then: events that change rows meanwhile (they come
  // often while the account syncs) neither hold the chunk back nor start its wait again.
  const drawing = useRef({ drawn, total });
  useLayoutEffect(() => {
    drawing.current = { drawn, total };
  });
  const more = drawn < total;
  const firstScreen = filled < drawn;
  useEffect(() => {
    if (!more) return;
    // The first chunk waits for the frame after the one that shows the first screen (the webview
    // may put a painted frame on the display in a later task), each later chunk for the frame that
    // shows the chunk before it; each goes in a task of its own.
    let frame = 0;
    let task: ReturnType<typeof setTimeout> | undefined;
    const afterFrames = (n: number) => {
      frame = requestAnimationFrame(() => {
        if (n > 1) afterFrames(n - 1);
        else task = setTimeout(() => setFilled(nextChunk(drawing.current.drawn, drawing.current.total)), 0);
      });
    };
    afterFrames(firstScreen ? 2 : 1);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
  }, [more, filled, firstScreen]);
  // One context menu serves every row: a right-click picks the row under the pointer, and the menu
  // shows that room as the latest "rooms" event has it (it goes when the room does).
  const [menuRoomId, setMenuRoomId] = useState<string | null>(null);
  const menuRoom = menuRoomId === null ? undefined : rooms.find((r) => r.id === menuRoomId);
  const pickMenuRoom = (e: React.MouseEvent) => {
    const row = (e.target as Element).closest("[data-room-id]");
    if (!row) {
      e.preventDefault(); // outside the rows there is no menu
      return;
    }
    setMenuRoomId(row.getAttribute("data-room-id"));
  };

  return (
    <aside className="flex h-full w-[clamp(260px,27vw,340px)] shrink-0 flex-col border-r bg-sidebar">
      <ListHeader
        me={me}
        spaceSelected={space !== null}
        spaceName={space?.name}
        onSettings={onSettings}
        onNewChat={onNewChat}
        onBrowseSpace={onBrowseSpace}
      />
      <ListFilters
        filterText={filterText}
        onFilterText={setFilterText}
        filter={filter}
        onFilter={setFilter}
        invites={invites}
        onSearch={onSearch}
      />
      <ContextMenu>
        <ContextMenuTrigger asChild onContextMenu={pickMenuRoom}>
          <div className="room-list-scroll min-h-0 flex-1 overflow-y-auto px-2 pb-2" data-slot="room-list">
            {!loaded && rooms.length === 0 ? (
              <p className="p-4 text-center text-sm text-muted-foreground">Syncing your chats…</p>
            ) : visible.length === 0 ? (
              <div className="flex flex-col items-center gap-1 p-4 text-sm text-muted-foreground">
                <p>Nothing here.</p>
                {space && (
                  <Button variant="link" size="sm" onClick={onBrowseSpace}>
                    Browse the space's rooms
                  </Button>
                )}
              </div>
            ) : (
              // One shape whether or not rows are still to come, so that the rows drawn stay put
              // when the spacer goes.
              <>
                {drawn < total ? rows.slice(0, drawn) : rows}
                {drawn < total && <div aria-hidden="true" style={{ height: (total - drawn) * ROW_PX }} />}
              </>
            )}
          </div>
        </ContextMenuTrigger>
        {menuRoom && (
          <ContextMenuContent className="w-56">
            <RoomRowMenu room={menuRoom} />
          </ContextMenuContent>
        )}
      </ContextMenu>
    </aside>
  );
}

type ListHeaderProps = {
  me: AccountProfile;
  spaceSelected: boolean;
  spaceName: string | undefined;
  onSettings: () => void;
  onNewChat: (kind: NewChatKind) => void;
  onBrowseSpace: () => void;
};

// The signed-in user (or the selected space) and the three buttons.
const ListHeader = memo(function ListHeader({ me, spaceSelected, spaceName, onSettings, onNewChat, onBrowseSpace }: ListHeaderProps) {
  const dark = useDarkTheme();
  // Every item of the new-chat menu opens a dialog. The closing menu would hand the focus back to
  // its button after its exit animation, taking it from the dialog's field while the user types
  // (the dialog then pulls it back and selects what was typed); after an item the dialog keeps it.
  const menuOpenedDialog = useRef(false);
  const openFromMenu = (open: () => void) => {
    menuOpenedDialog.current = true;
    open();
  };
  const keepFocusInDialog = (e: Event) => {
    if (!menuOpenedDialog.current) return;
    menuOpenedDialog.current = false;
    e.preventDefault();
  };

  const displayName = me.displayName || me.userId;
  return (
    <div className="flex items-center gap-1 p-3 pb-2">
      <button
        type="button"
        onClick={onSettings}
        className="flex min-w-0 flex-1 items-center gap-2.5 rounded-lg p-1 text-left hover:bg-accent"
      >
        <Avatar token={me.avatar} name={displayName} id={me.userId} size={36} />
        <div className="min-w-0">
          <div className="truncate text-sm font-semibold">{spaceSelected ? spaceName : displayName}</div>
          <div className="truncate text-xs text-muted-foreground">{spaceSelected ? "Space" : me.userId}</div>
        </div>
      </button>
      <IconButton
        label="Toggle dark mode"
        tooltip={dark ? "Light mode" : "Dark mode"}
        onClick={() => updateSettings({ theme: isDarkTheme() ? "light" : "dark" })}
      >
        {dark ? <SunMediumIcon /> : <MoonStarIcon />}
      </IconButton>
      <DropdownMenu>
        <Tooltip>
          <TooltipTrigger asChild>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon-sm" aria-label="New chat">
                <MessageSquarePlusIcon />
              </Button>
            </DropdownMenuTrigger>
          </TooltipTrigger>
          <TooltipContent>New chat</TooltipContent>
        </Tooltip>
        <DropdownMenuContent align="end" onCloseAutoFocus={keepFocusInDialog}>
          <DropdownMenuItem onSelect={() => openFromMenu(() => onNewChat("dm"))}>
            <UserPlusIcon /> Start a chat
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => openFromMenu(() => onNewChat("room"))}>
            <PlusIcon /> Create a room
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => openFromMenu(() => onNewChat("explore"))}>
            <CompassIcon /> Explore public rooms
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => openFromMenu(() => onNewChat("join"))}>
            <HashIcon /> Join by address
          </DropdownMenuItem>
          {spaceSelected && (
            <DropdownMenuItem onSelect={() => openFromMenu(onBrowseSpace)}>
              <CompassIcon /> Browse {spaceName}
            </DropdownMenuItem>
          )}
        </DropdownMenuContent>
      </DropdownMenu>
      <IconButton label="Settings" onClick={onSettings}>
        <SettingsIcon />
      </IconButton>
    </div>
  );
});

type ListFiltersProps = {
  filterText: string;
  onFilterText: (text: string) => void;
  filter: RoomFilter;
  onFilter: (filter: RoomFilter) => void;
  invites: number;
  onSearch: () => void;
};

// The text filter, the message search button and the filter chips.
const ListFilters = memo(function ListFilters({ filterText, onFilterText, filter, onFilter, invites, onSearch }: ListFiltersProps) {
  return (
    <>
      <div className="flex items-center gap-2 px-3">
        <div className="relative flex-1">
          <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            value={filterText}
            onChange={(e) => onFilterText(e.target.value)}
            placeholder="Filter chats"
            className="pl-8"
          />
        </div>
        <Tooltip>
          <TooltipTrigger asChild>
            <Button variant="outline" size="icon" aria-label="Search messages" onClick={onSearch}>
              <SearchIcon />
            </Button>
          </TooltipTrigger>
          <TooltipContent>Search messages (Ctrl+K)</TooltipContent>
        </Tooltip>
      </div>

      <div role="tablist" aria-label="Filters" className="flex flex-wrap gap-1.5 px-3 pt-2.5 pb-2">
        {FILTERS.filter((f) => f.id !== "invites" || invites > 0).map((f) => (
          <button
            key={f.id}
            type="button"
            role="tab"
            aria-selected={filter === f.id}
            onClick={() => onFilter(filter === f.id ? "all" : f.id)}
            className={cn(
              "rounded-full px-2.5 py-0.5 text-xs font-medium transition-colors",
              filter === f.id ? "bg-primary text-primary-foreground" : "bg-muted hover:bg-accent",
            )}
          >
            {f.id === "invites" ? `${f.label} ${invites}` : f.label}
          </button>
        ))}
      </div>
    </>
  );
});
