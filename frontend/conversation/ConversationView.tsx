// The area of the selected room: its header and the room information panel, or the invitation
// view for a room the user is only invited to. The timeline and composer take the space below the
// header.

import { useCallback, useEffect, useState } from "react";
import { LockIcon } from "lucide-react";
import { BackendApi } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import type { MemberEntry, RoomDetails, RoomSummary } from "../lib/types";
import { InvitationView } from "../rooms/InvitationView";
import { RoomInfoPanel } from "../rooms/RoomInfoPanel";

type SidePanel = { kind: "none" } | { kind: "info" };

type ConversationViewProps = {
  room: RoomSummary;
  onOpenRoom: (target: string) => void;
};

/** The header's second line when nobody is typing and the room has no topic. */
export function headerFallback(room: RoomSummary, details: RoomDetails | null): string {
  if (room.encrypted) return "End-to-end encrypted";
  if (room.isDm) return "Direct message";
  return `${details ? details.joinedMembers : ""} members`;
}

export function ConversationView({ room }: ConversationViewProps) {
  const [panel, setPanel] = useState<SidePanel>({ kind: "none" });
  const [details, setDetails] = useState<RoomDetails | null>(null);
  const [members, setMembers] = useState<MemberEntry[]>([]);

  const load = useCallback(() => {
    // Each answer replaces its own state; failures leave what is shown.
    BackendApi.roomInfo(room.id).then(setDetails, () => {});
    BackendApi.members(room.id).then(setMembers, () => {});
  }, [room.id]);

  useEffect(() => {
    setPanel({ kind: "none" });
    setDetails(null);
    setMembers([]);
    if (!room.isInvite) load();
  }, [room.id, room.isInvite, load]);

  if (room.isInvite) return <InvitationView room={room} />;

  return (
    <div className="flex min-h-0 min-w-0 flex-1">
      <section className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-3 border-b px-4 py-2.5">
          <button
            type="button"
            aria-label="Room info"
            onClick={() => setPanel((p) => (p.kind === "info" ? { kind: "none" } : { kind: "info" }))}
            className="flex min-w-0 flex-1 items-center gap-3 rounded-lg p-1 text-left hover:bg-accent"
          >
            <Avatar token={room.avatar} name={room.name} id={room.id} size={38} />
            <div className="min-w-0">
              <div className="truncate font-semibold">{room.name}</div>
              <div className="flex items-center gap-1 truncate text-xs text-muted-foreground">
                {room.encrypted && <LockIcon className="size-3 shrink-0" />}
                <span className="truncate">{room.topic || headerFallback(room, details)}</span>
              </div>
            </div>
          </button>
        </header>
        <div className="min-h-0 flex-1" data-slot="timeline-area" />
      </section>
      {panel.kind === "info" && details && (
        <RoomInfoPanel
          room={room}
          info={details}
          members={members}
          onClose={() => setPanel({ kind: "none" })}
          onChanged={load}
          onUser={() => {}}
          onLeft={() => setPanel({ kind: "none" })}
        />
      )}
    </div>
  );
}
