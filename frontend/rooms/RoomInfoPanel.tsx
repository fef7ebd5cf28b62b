// The side panel with one room's details: what the user's power allows to change, the people,
// and leaving. It shows what the conversation fetched and asks it to fetch again after a change.

import { useMemo, useState } from "react";
import { toast } from "sonner";
import {
  BellIcon,
  CopyIcon,
  LinkIcon,
  Loader2Icon,
  LockIcon,
  LogOutIcon,
  PencilIcon,
  ShieldIcon,
  StarIcon,
  UserPlusIcon,
  UsersIcon,
  XIcon,
} from "lucide-react";
import { BackendApi, errorText } from "../lib/backend";
import { Avatar } from "../lib/avatar";
import { confirmDialog } from "../lib/shell";
import type { MemberEntry, NotificationMode, RoomDetails, RoomSummary } from "../lib/types";
import { Badge } from "../ui/badge";
import { Button } from "../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../ui/dialog";
import { Input, Label, Textarea } from "../ui/input";
import { Separator, Switch } from "../ui/misc";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../ui/select";
import { UserPicker } from "./UserPicker";

export const MODE_LABELS: Record<NotificationMode, string> = {
  all: "All messages",
  mentions: "Mentions & keywords",
  mute: "Off",
};

/** More members than this get a filter field. */
const FILTER_FROM = 9;
const MAX_ROWS = 300;

/** The people the panel lists: joined members first, then invitees, each filtered, at most 300. */
export function peopleRows(members: readonly MemberEntry[], filter: string): MemberEntry[] {
  const needle = filter.toLowerCase();
  const keep = (m: MemberEntry) =>
    needle === "" || m.name.toLowerCase().includes(needle) || m.userId.toLowerCase().includes(needle);
  const joined = members.filter((m) => m.membership === "join" && keep(m));
  const invited = members.filter((m) => m.membership === "invite" && keep(m));
  return [...joined, ...invited].slice(0, MAX_ROWS);
}

async function copy(text: string, done: string) {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(done);
  } catch (e) {
    toast.error(errorText(e));
  }
}

/** Runs one setting's command: the success toast when one is named, the error toast on failure. */
async function change(command: Promise<unknown>, onChanged: () => void, success?: string) {
  try {
    await command;
    onChanged();
    if (success) toast.success(success);
  } catch (e) {
    toast.error(errorText(e));
  }
}

type RoomInfoPanelProps = {
  room: RoomSummary;
  info: RoomDetails;
  members: readonly MemberEntry[];
  onClose: () => void;
  onChanged: () => void;
  onUser: (userId: string) => void;
  onLeft: () => void;
};

export function RoomInfoPanel({ room, info, members, onClose, onChanged, onUser, onLeft }: RoomInfoPanelProps) {
  const roomId = room.id;
  const [editOpen, setEditOpen] = useState(false);
  // Taken from the details once: later details do not overwrite what the user typed.
  const [name, setName] = useState(info.name);
  const [topic, setTopic] = useState(info.topic ?? "");
  const [inviteOpen, setInviteOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [busy, setBusy] = useState<string | null>(null);

  const joinedCount = useMemo(() => members.filter((m) => m.membership === "join").length, [members]);
  const rows = useMemo(() => peopleRows(members, filter), [members, filter]);

  async function save() {
    const nameChanged = name !== info.name;
    const topicChanged = topic !== (info.topic ?? "");
    try {
      if (nameChanged) await BackendApi.setRoomName(roomId, name);
      if (topicChanged) await BackendApi.setRoomTopic(roomId, topic);
      setEditOpen(false);
      if (nameChanged || topicChanged) onChanged();
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  async function leave() {
    if (!(await confirmDialog(`Leave ${info.name}?`))) return;
    setBusy("leave");
    try {
      await BackendApi.leave(roomId);
      onLeft();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  async function invite(userId: string, display: string | null) {
    setBusy(userId);
    try {
      await BackendApi.invite(roomId, userId);
      toast.success(`Invited ${display ?? userId}`);
      onChanged();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  }

  async function enableEncryption() {
    if (!(await confirmDialog("Turn on end-to-end encryption? It can't be turned off again."))) return;
    await change(BackendApi.enableEncryption(roomId), onChanged, "Encryption enabled");
  }

  return (
    <aside data-slot="room-info-panel" className="flex h-full w-80 shrink-0 flex-col border-l bg-background">
      <div className="flex items-center justify-between border-b px-4 py-3">
        <h2 className="font-semibold">{info.isDm ? "Chat info" : "Room info"}</h2>
        <Button variant="ghost" size="icon-sm" aria-label="Close" onClick={onClose}>
          <XIcon />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="flex flex-col items-center gap-2 p-5 text-center">
          <Avatar token={info.avatar} name={info.name} id={info.id} size={88} />
          <div className="text-lg font-semibold">{info.name}</div>
          {info.alias && <div className="text-xs text-muted-foreground select-text">{info.alias}</div>}
          {info.topic && <div className="text-sm whitespace-pre-line text-muted-foreground select-text">{info.topic}</div>}
          <div className="flex flex-wrap justify-center gap-1.5">
            {info.encrypted ? (
              <Badge variant="secondary">
                <LockIcon /> Encrypted
              </Badge>
            ) : (
              <Badge variant="outline">Not encrypted</Badge>
            )}
            {info.isPublic && <Badge variant="outline">Public</Badge>}
            <Badge variant="outline">
              <UsersIcon /> {info.joinedMembers}
            </Badge>
          </div>
          <div className="flex gap-1.5">
            {info.permalink && (
              <Button variant="outline" size="sm" onClick={() => void copy(info.permalink!, "Link copied")}>
                <LinkIcon /> Copy link
              </Button>
            )}
            {info.canEdit && !info.isDm && (
              <Button variant="outline" size="sm" onClick={() => setEditOpen(true)}>
                <PencilIcon /> Edit
              </Button>
            )}
          </div>
        </div>
        <Separator />
        <div className="grid gap-3 p-4 text-sm">
          {/* On a narrow panel the select moves under its label rather than widening the panel. */}
          <div className="flex flex-wrap items-center justify-between gap-2">
            <span className="flex items-center gap-2">
              <BellIcon className="size-4" /> Notifications
            </span>
            <Select
              value={info.notificationMode}
              onValueChange={(v) =>
                void change(BackendApi.setNotificationMode(roomId, v === "default" ? null : (v as NotificationMode)), onChanged)
              }
            >
              <SelectTrigger className="w-52" aria-label="Notifications">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value="default">Default ({MODE_LABELS[info.defaultMode]})</SelectItem>
                <SelectItem value="all">All messages</SelectItem>
                <SelectItem value="mentions">Mentions &amp; keywords</SelectItem>
                <SelectItem value="mute">Off</SelectItem>
              </SelectContent>
            </Select>
          </div>
          <div className="flex items-center justify-between">
            <span className="flex items-center gap-2">
              <StarIcon className="size-4" /> Favourite
            </span>
            <Switch
              aria-label="Favourite"
              checked={info.isFavourite}
              onCheckedChange={(on) => void change(BackendApi.setFavourite(roomId, on), onChanged)}
            />
          </div>
          <div className="flex items-center justify-between">
            <span>Low priority</span>
            <Switch
              aria-label="Low priority"
              checked={info.isLowPriority}
              onCheckedChange={(on) => void change(BackendApi.setLowPriority(roomId, on), onChanged)}
            />
          </div>
          {!info.encrypted && info.canEdit && !info.isPublic && (
            <Button variant="outline" size="sm" className="justify-self-start" onClick={() => void enableEncryption()}>
              <ShieldIcon /> Enable encryption
            </Button>
          )}
        </div>
        <Separator />
        <div className="grid gap-2 p-4">
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-semibold">People · {joinedCount}</h3>
            {info.canInvite && (
              <Button variant="ghost" size="sm" onClick={() => setInviteOpen(true)}>
                <UserPlusIcon /> Invite
              </Button>
            )}
          </div>
          {members.length >= FILTER_FROM && (
            <Input value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Filter people" />
          )}
          {rows.map((m) => (
            <button
              key={m.userId}
              type="button"
              data-user-id={m.userId}
              onClick={() => onUser(m.userId)}
              className="flex items-center gap-2.5 rounded-lg px-1.5 py-1 text-left hover:bg-accent"
            >
              <Avatar token={m.avatar} name={m.name} id={m.userId} size={32} />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{m.name}</div>
                <div className="truncate text-xs text-muted-foreground">{m.userId}</div>
              </div>
              {m.membership === "invite" && <Badge variant="outline">Invited</Badge>}
              {m.role === "admin" && <Badge variant="secondary">Admin</Badge>}
              {m.role === "moderator" && <Badge variant="secondary">Mod</Badge>}
            </button>
          ))}
        </div>
        <Separator />
        <div className="p-4">
          <Button variant="destructive" className="w-full" disabled={busy !== null} onClick={() => void leave()}>
            {busy === "leave" ? <Loader2Icon className="animate-spin" /> : <LogOutIcon />} Leave {info.isDm ? "chat" : "room"}
          </Button>
        </div>
        <div className="flex items-center justify-center gap-1 pb-4 text-[11px] text-muted-foreground select-text">
          {info.id}
          <Button variant="ghost" size="icon-xs" aria-label="Copy room ID" onClick={() => void copy(info.id, "Copied")}>
            <CopyIcon className="size-3" />
          </Button>
        </div>
      </div>

      <Dialog open={editOpen} onOpenChange={setEditOpen}>
        <DialogContent className="sm:max-w-md">
          <DialogHeader>
            <DialogTitle>Edit room</DialogTitle>
            <DialogDescription>Everyone in the room sees these changes.</DialogDescription>
          </DialogHeader>
          <div className="grid gap-1.5">
            <Label htmlFor="edit-room-name">Name</Label>
            <Input id="edit-room-name" value={name} onChange={(e) => setName(e.target.value)} />
          </div>
          <div className="grid gap-1.5">
            <Label htmlFor="edit-room-topic">Topic</Label>
            <Textarea id="edit-room-topic" rows={3} value={topic} onChange={(e) => setTopic(e.target.value)} />
          </div>
          <DialogFooter>
            <Button onClick={() => void save()}>Save</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={inviteOpen} onOpenChange={setInviteOpen}>
        <DialogContent className="sm:max-w-md">
          <DialogHeader>
            <DialogTitle>Invite to {info.name}</DialogTitle>
            <DialogDescription>Search by name or Matrix ID.</DialogDescription>
          </DialogHeader>
          <UserPicker action="Invite" busy={busy === "leave" ? null : busy} onPick={(hit) => void invite(hit.userId, hit.name)} />
        </DialogContent>
      </Dialog>
    </aside>
  );
}
