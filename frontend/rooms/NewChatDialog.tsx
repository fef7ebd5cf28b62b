// The dialog that adds a room to the list: start a direct chat, create a room, explore a public
// room directory, or join by address. Each pane starts empty every time the dialog opens.

import { useEffect, useState, type FormEvent } from "react";
import { toast } from "sonner";
import { CompassIcon, HashIcon, Loader2Icon, SearchIcon } from "lucide-react";
import { BackendApi, errorText } from "../lib/backend";
import { PERMALINK_PREFIX } from "../lib/links";
import type { RoomDirectoryEntry } from "../lib/types";
import { DEFAULT_SERVER } from "../app/SignInScreen";
import { Button } from "../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { Input, Label, Textarea } from "../ui/input";
import { Switch } from "../ui/misc";
import { DirectoryList } from "./DirectoryList";
import type { NewChatKind } from "./RoomList";
import { sanitizeAlias } from "./rules";
import { UserPicker } from "./UserPicker";

type Done = (roomId: string) => void;

/** The host of the permalink form, as the join pane names it. */
const PERMALINK_HOST = new URL(PERMALINK_PREFIX).host;

function Spinner() {
  return <Loader2Icon className="animate-spin" aria-label="Working" />;
}

function StartChatPane({ onDone }: { onDone: Done }) {
  const [busy, setBusy] = useState<string | null>(null);
  async function pick(userId: string) {
    setBusy(userId);
    try {
      onDone(await BackendApi.startDm(userId));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  }
  return (
    <>
      <DialogHeader>
        <DialogTitle>Start a chat</DialogTitle>
        <DialogDescription>Direct messages are end-to-end encrypted. If you already have a chat with them, it opens.</DialogDescription>
      </DialogHeader>
      <UserPicker onPick={(hit) => void pick(hit.userId)} busy={busy} action="Chat" />
    </>
  );
}

function CreateRoomPane({ onDone, space }: { onDone: Done; space: { id: string; name: string } | null }) {
  const [name, setName] = useState("");
  const [topic, setTopic] = useState("");
  const [isPublic, setPublic] = useState(false);
  const [address, setAddress] = useState("");
  const [addToSpace, setAddToSpace] = useState(space !== null);
  const [busy, setBusy] = useState(false);

  async function create() {
    setBusy(true);
    try {
      const roomId = await BackendApi.createRoom({
        name: name.trim(),
        topic,
        public: isPublic,
        alias: isPublic ? address : null,
        encrypted: !isPublic,
        parent: space && addToSpace ? space.id : null,
      });
      onDone(roomId);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <>
      <DialogHeader>
        <DialogTitle>Create a room</DialogTitle>
        <DialogDescription>
          {isPublic
            ? "Anyone can find and join a public room. Public rooms aren't encrypted."
            : "Only people you invite can join. Messages are end-to-end encrypted."}
        </DialogDescription>
      </DialogHeader>
      <div className="grid gap-3">
        <div className="grid gap-1.5">
          <Label htmlFor="new-room-name">Name</Label>
          <Input id="new-room-name" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="grid gap-1.5">
          <Label htmlFor="new-room-topic">Topic (optional)</Label>
          <Textarea id="new-room-topic" rows={2} value={topic} onChange={(e) => setTopic(e.target.value)} />
        </div>
        <div className="flex items-center justify-between">
          <Label htmlFor="new-room-public">Public room</Label>
          <Switch id="new-room-public" checked={isPublic} onCheckedChange={setPublic} />
        </div>
        {isPublic && (
          <div className="grid gap-1.5">
            <Label htmlFor="new-room-address">Address</Label>
            <Input
              id="new-room-address"
              placeholder="my-room"
              value={address}
              onChange={(e) => setAddress(sanitizeAlias(e.target.value))}
            />
          </div>
        )}
        {space && (
          <div className="flex items-center justify-between">
            <Label htmlFor="new-room-space">Add to {space.name}</Label>
            <Switch id="new-room-space" checked={addToSpace} onCheckedChange={setAddToSpace} />
          </div>
        )}
      </div>
      <DialogFooter>
        <Button disabled={name.trim() === "" || busy} onClick={() => void create()}>
          {busy ? <Spinner /> : "Create"}
        </Button>
      </DialogFooter>
    </>
  );
}

function ExplorePane({ onDone }: { onDone: Done }) {
  const [query, setQuery] = useState("");
  const [server, setServer] = useState("");
  const [entries, setEntries] = useState<RoomDirectoryEntry[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  async function load(serverText: string, queryText: string) {
    setEntries(null);
    try {
      setEntries(await BackendApi.publicRooms(serverText || null, queryText || null));
    } catch (e) {
      toast.error(errorText(e));
      setEntries([]);
    }
  }
  // One load when the pane opens, with no server and no query.
  useEffect(() => {
    void load("", "");
  }, []);

  function submit(e: FormEvent) {
    e.preventDefault();
    void load(server, query);
  }

  async function join(entry: RoomDirectoryEntry) {
    if (entry.joined) {
      onDone(entry.id);
      return;
    }
    setBusy(entry.id);
    try {
      onDone(await BackendApi.join(entry.alias ?? entry.id, server ? [server] : []));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy((current) => (current === entry.id ? null : current));
    }
  }

  return (
    <>
      <DialogHeader>
        <DialogTitle className="flex items-center gap-2">
          <CompassIcon className="size-4" /> Explore public rooms
        </DialogTitle>
        <DialogDescription>Browse the room directory of your server, or any other.</DialogDescription>
      </DialogHeader>
      <form onSubmit={submit} className="flex gap-2">
        <Input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="Search" />
        <Input value={server} onChange={(e) => setServer(e.target.value)} placeholder="Server (optional)" className="w-44 shrink-0" />
        <Button type="submit" size="icon" variant="outline" aria-label="Search">
          <SearchIcon />
        </Button>
      </form>
      {entries === null ? (
        <div className="flex justify-center p-6">
          <Loader2Icon className="size-5 animate-spin text-muted-foreground" aria-label="Loading" />
        </div>
      ) : entries.length === 0 ? (
        <p className="p-6 text-center text-sm text-muted-foreground">No rooms found.</p>
      ) : (
        <DirectoryList entries={entries} busy={busy} onJoin={(entry) => void join(entry)} />
      )}
    </>
  );
}

function JoinPane({ onDone }: { onDone: Done }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  async function join() {
    setBusy(true);
    try {
      onDone(await BackendApi.join(text.trim()));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <>
      <DialogHeader>
        <DialogTitle className="flex items-center gap-2">
          <HashIcon className="size-4" /> Join by address
        </DialogTitle>
        <DialogDescription>
          Enter a room address like #velto:{DEFAULT_SERVER}, a room ID, or a {PERMALINK_HOST} link.
        </DialogDescription>
      </DialogHeader>
      <Input autoFocus value={text} onChange={(e) => setText(e.target.value)} placeholder="#room:server" />
      <DialogFooter>
        <Button disabled={text.trim() === "" || busy} onClick={() => void join()}>
          {busy ? <Spinner /> : "Join"}
        </Button>
      </DialogFooter>
    </>
  );
}

type NewChatDialogProps = {
  kind: NewChatKind | null;
  space: { id: string; name: string } | null;
  onClose: () => void;
  onOpenRoom: (roomId: string) => void;
};

export function NewChatDialog({ kind, space, onClose, onOpenRoom }: NewChatDialogProps) {
  const done: Done = (roomId) => {
    onClose();
    onOpenRoom(roomId);
  };
  return (
    <Dialog open={kind !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="sm:max-w-lg">
        {kind === "dm" && <StartChatPane onDone={done} />}
        {kind === "room" && <CreateRoomPane onDone={done} space={space} />}
        {kind === "explore" && <ExplorePane onDone={done} />}
        {kind === "join" && <JoinPane onDone={done} />}
      </DialogContent>
    </Dialog>
  );
}
