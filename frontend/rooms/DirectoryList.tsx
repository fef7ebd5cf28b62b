// Rooms and spaces of a directory (the public room list, a space's children) with their join buttons.

import { CheckIcon, Loader2Icon, UsersIcon } from "lucide-react";
import { Avatar } from "../lib/avatar";
import type { RoomDirectoryEntry } from "../lib/types";
import { Badge } from "../ui/badge";
import { Button } from "../ui/button";

type DirectoryListProps = {
  entries: readonly RoomDirectoryEntry[];
  onJoin: (entry: RoomDirectoryEntry) => void;
  busy: string | null;
};

export function DirectoryList({ entries, onJoin, busy }: DirectoryListProps) {
  return (
    <div className="h-[min(420px,55vh)] overflow-y-auto">
      {entries.map((entry) => (
        <div key={entry.id} data-entry-id={entry.id} className="flex items-center gap-3 rounded-lg px-2 py-2">
          <Avatar token={entry.avatar} name={entry.name} id={entry.id} size={40} square={entry.isSpace} />
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-1.5">
              <span className="truncate text-sm font-medium">{entry.name}</span>
              {entry.isSpace && <Badge variant="secondary">Space</Badge>}
            </div>
            {(entry.topic ?? entry.alias) && (
              <p className="line-clamp-2 text-xs text-muted-foreground">{entry.topic ?? entry.alias}</p>
            )}
            <div className="flex items-center gap-1 text-[11px] text-muted-foreground">
              <UsersIcon className="size-3" /> {entry.members}
            </div>
          </div>
          <Button
            size="sm"
            variant={entry.joined ? "secondary" : "default"}
            disabled={busy === entry.id}
            onClick={() => onJoin(entry)}
          >
            {busy === entry.id ? (
              <Loader2Icon className="animate-spin" aria-label="Working" />
            ) : entry.joined ? (
              <>
                <CheckIcon /> Open
              </>
            ) : (
              "Join"
            )}
          </Button>
        </div>
      ))}
    </div>
  );
}
