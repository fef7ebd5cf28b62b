// The rooms and subspaces one space lists, with their join buttons; a join keeps the dialog open.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Loader2Icon } from "lucide-react";
import { BackendApi, errorText } from "../lib/backend";
import type { RoomDirectoryEntry } from "../lib/types";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../ui/dialog";
import { DirectoryList } from "./DirectoryList";

type SpaceChildrenDialogProps = {
  space: { id: string; name: string } | null;
  onClose: () => void;
  onOpenRoom: (roomId: string) => void;
};

export function SpaceChildrenDialog({ space, onClose, onOpenRoom }: SpaceChildrenDialogProps) {
  const [entries, setEntries] = useState<RoomDirectoryEntry[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const spaceId = space?.id ?? null;

  useEffect(() => {
    if (spaceId === null) return;
    let live = true;
    setEntries(null);
    BackendApi.spaceChildren(spaceId).then(
      (list) => live && setEntries(list),
      (e) => {
        if (!live) return;
        toast.error(errorText(e));
        setEntries([]);
      },
    );
    return () => {
      live = false;
    };
  }, [spaceId]);

  async function join(entry: RoomDirectoryEntry) {
    if (entry.joined) {
      onClose();
      onOpenRoom(entry.id);
      return;
    }
    setBusy(entry.id);
    try {
      await BackendApi.join(entry.id, entry.via);
      setEntries((list) => list?.map((e) => (e.id === entry.id ? { ...e, joined: true } : e)) ?? list);
      toast.success(`Joined ${entry.name}`);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy((current) => (current === entry.id ? null : current));
    }
  }

  return (
    <Dialog open={space !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="sm:max-w-lg">
        <DialogHeader>
          <DialogTitle>{space?.name}</DialogTitle>
          <DialogDescription>Rooms and spaces in this space.</DialogDescription>
        </DialogHeader>
        {entries === null ? (
          <div className="flex justify-center p-6">
            <Loader2Icon className="size-5 animate-spin text-muted-foreground" aria-label="Loading" />
          </div>
        ) : entries.length === 0 ? (
          <p className="p-6 text-center text-sm text-muted-foreground">This space has no rooms you can see.</p>
        ) : (
          <DirectoryList entries={entries} busy={busy} onJoin={(entry) => void join(entry)} />
        )}
      </DialogContent>
    </Dialog>
  );
}
