// Drawn in place of the conversation for a room the user is invited to.

import { useState } from "react";
import { toast } from "sonner";
import { BackendApi, errorText } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import type { RoomSummary } from "../lib/types";
import { Button } from "../ui/button";

export function InvitationView({ room }: { room: RoomSummary }) {
  const [busy, setBusy] = useState(false);
  // The next "rooms" event shows the outcome: the joined conversation, or the room gone.
  async function run(action: () => Promise<unknown>) {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <section className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
      <Avatar token={room.avatar} name={room.name} id={room.id} size={96} />
      <h2 className="text-xl font-semibold">{room.name}</h2>
      <p className="text-sm text-muted-foreground">You've been invited{room.isDm ? " to chat" : " to join"}.</p>
      <div className="flex gap-2">
        <Button variant="outline" disabled={busy} onClick={() => void run(() => BackendApi.leave(room.id))}>
          Decline
        </Button>
        <Button disabled={busy} onClick={() => void run(() => BackendApi.join(room.id))}>
          Accept
        </Button>
      </div>
    </section>
  );
}
