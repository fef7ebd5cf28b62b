// The actions beside a message: react, reply, and the menu with the rest.

import { useState } from "react";
import { toast } from "sonner";
import { EllipsisIcon, ReplyIcon, SmilePlusIcon } from "lucide-react";
import { BackendApi, errorText, toastOnFailure } from "../../lib/backend";
import { EmojiPicker } from "../../lib/emoji";
import { confirmDialog } from "../../lib/shell";
import { stripReplyFallback } from "../../lib/summary";
import type { MessageItem } from "../../lib/types";
import { Button } from "../../ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Popover,
  PopoverContent,
  PopoverTrigger,
} from "../../ui/menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../ui/tooltip";
import type { MessageActions } from "./actions";

export const QUICK_REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🎉", "🐶"];

/** The text "Copy text" writes: the plain text, or a text body without its quoted reply. */
export function copyText(item: MessageItem): string {
  if (item.plain) return item.plain;
  return item.body.type === "text" ? stripReplyFallback(item.body.text) : "";
}

export type MenuEntry = "reply" | "thread" | "edit" | "copy" | "link" | "pin" | "delete";

/** Which entries the "more" menu offers for a message, in their order. */
export function menuEntries(item: MessageItem, actions: Pick<MessageActions, "inThread" | "canPin" | "canRedactOthers">): MenuEntry[] {
  const out: MenuEntry[] = [];
  const ev = item.eventId !== null;
  if (ev) out.push("reply");
  if (ev && !actions.inThread && !item.inThread) out.push("thread");
  if (item.isOwn && item.editable) out.push("edit");
  if (copyText(item) !== "") out.push("copy");
  if (ev) out.push("link");
  if (ev && actions.canPin) out.push("pin");
  if (item.isOwn || actions.canRedactOthers) out.push("delete");
  return out;
}

export function MessageToolbar({
  item,
  actions,
  onOpenChange,
}: {
  item: MessageItem;
  actions: MessageActions;
  /** Told while a popover or menu of the toolbar is open, so that it stays shown. */
  onOpenChange: (open: boolean) => void;
}) {
  const [reactOpen, setReactOpen] = useState(false);
  const align = item.isOwn ? "end" : "start";
  const eventId = item.eventId;
  const pinned = eventId !== null && actions.pinned.has(eventId);

  const react = (key: string) => {
    setReactOpen(false);
    onOpenChange(false);
    if (eventId) toastOnFailure(BackendApi.react(actions.viewId, eventId, key));
  };

  const copy = () => {
    navigator.clipboard.writeText(copyText(item)).then(
      () => toast.success("Copied"),
      () => {},
    );
  };

  const copyLink = async () => {
    try {
      const link = await BackendApi.permalink(actions.roomId, eventId!);
      await navigator.clipboard.writeText(link);
      toast.success("Link copied");
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  const remove = async () => {
    if (!(await confirmDialog("Remove this message?"))) return;
    toastOnFailure(BackendApi.redact(actions.viewId, eventId ?? item.id, null));
  };

  const entries = menuEntries(item, actions);

  return (
    <div data-slot="message-toolbar" className="flex items-center self-center">
      {eventId && (
        <Popover
          open={reactOpen}
          onOpenChange={(o) => {
            setReactOpen(o);
            onOpenChange(o);
          }}
        >
          <PopoverTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label="React">
              <SmilePlusIcon />
            </Button>
          </PopoverTrigger>
          <PopoverContent align={align} className="w-auto p-0">
            <div className="flex justify-between gap-1 border-b p-2" data-slot="quick-reactions">
              {QUICK_REACTIONS.map((e) => (
                <button key={e} type="button" className="rounded-md px-1 text-xl hover:bg-accent" onClick={() => react(e)}>
                  {e}
                </button>
              ))}
            </div>
            <EmojiPicker onPick={react} />
          </PopoverContent>
        </Popover>
      )}
      {eventId && (
        <Tooltip>
          <TooltipTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label="Reply" onClick={() => actions.onReply(item)}>
              <ReplyIcon />
            </Button>
          </TooltipTrigger>
          <TooltipContent>Reply</TooltipContent>
        </Tooltip>
      )}
      {entries.length > 0 && (
        <DropdownMenu onOpenChange={onOpenChange}>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label="More">
              <EllipsisIcon />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align={align} className="min-w-48">
            {entries.includes("reply") && <DropdownMenuItem onSelect={() => actions.onReply(item)}>Reply</DropdownMenuItem>}
            {entries.includes("thread") && <DropdownMenuItem onSelect={() => actions.onThread(eventId!)}>Reply in thread</DropdownMenuItem>}
            {entries.includes("edit") && <DropdownMenuItem onSelect={() => actions.onEdit(item)}>Edit</DropdownMenuItem>}
            {entries.includes("copy") && <DropdownMenuItem onSelect={copy}>Copy text</DropdownMenuItem>}
            {entries.includes("link") && <DropdownMenuItem onSelect={() => void copyLink()}>Copy link</DropdownMenuItem>}
            {entries.includes("pin") && (
              <DropdownMenuItem onSelect={() => toastOnFailure(BackendApi.setPinned(actions.roomId, eventId!, !pinned))}>
                {pinned ? "Unpin" : "Pin"}
              </DropdownMenuItem>
            )}
            {entries.includes("delete") && (
              <>
                <DropdownMenuSeparator />
                <DropdownMenuItem variant="destructive" onSelect={() => void remove()}>
                  {item.isOwn ? "Delete" : "Remove"}
                </DropdownMenuItem>
              </>
            )}
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </div>
  );
}
