// Search of the server's user directory with a list of hits to pick from; shared by the new-chat
// dialog and the room information panel's invite dialog.

import { useEffect, useRef, useState } from "react";
import { Loader2Icon, SearchIcon } from "lucide-react";
import { BackendApi } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import type { UserSearchHit } from "../lib/types";
import { Input } from "../ui/input";

/** How long typing must pause before the directory is asked. */
export const USER_SEARCH_DELAY_MS = 300;

type UserPickerProps = {
  onPick: (hit: UserSearchHit) => void;
  busy: string | null;
  action?: string;
};

export function UserPicker({ onPick, busy, action = "Chat" }: UserPickerProps) {
  const [text, setText] = useState("");
  const [hits, setHits] = useState<UserSearchHit[]>([]);
  const [searching, setSearching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  function changed(value: string) {
    setText(value);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const term = value.trim();
    if (Array.from(term).length < 2) {
      setHits([]);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      setSearching(true);
      BackendApi.searchUsers(term)
        .then(setHits, () => setHits([]))
        .finally(() => setSearching(false));
    }, USER_SEARCH_DELAY_MS);
  }

  return (
    <div className="flex flex-col gap-2">
      <div className="relative">
        <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input autoFocus value={text} onChange={(e) => changed(e.target.value)} placeholder="Name or @user:server" className="pl-8" />
      </div>
      <div className="max-h-72 overflow-y-auto">
        {searching && (
          <div className="flex justify-center p-2">
            <Loader2Icon className="size-4 animate-spin text-muted-foreground" aria-label="Searching" />
          </div>
        )}
        {hits.map((hit) => (
          <button
            key={hit.userId}
            type="button"
            disabled={busy !== null}
            onClick={() => onPick(hit)}
            className="flex w-full items-center gap-3 rounded-lg px-2 py-1.5 text-left hover:bg-accent disabled:opacity-60"
          >
            <Avatar token={hit.avatar} name={hit.name ?? hit.userId} id={hit.userId} size={36} />
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-medium">{hit.name ?? hit.userId}</div>
              <div className="truncate text-xs text-muted-foreground">{hit.userId}</div>
            </div>
            {busy === hit.userId ? (
              <Loader2Icon className="size-4 animate-spin" aria-label="Working" />
            ) : (
              <span className="text-xs text-primary">{action}</span>
            )}
          </button>
        ))}
      </div>
    </div>
  );
}
