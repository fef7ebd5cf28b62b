// One message of a list: sender, reply preview, body, time and send state, and under it the link
// preview, reactions, thread badge and read receipts. Drawn again only when its inputs change.

import { memo, useState } from "react";
import { CheckCheckIcon, ClockIcon, MessageSquareTextIcon, PinIcon, XIcon } from "lucide-react";
import { avatarColour, Avatar } from "../../lib/avatar";
import { BackendApi, toastOnFailure } from "../../lib/backend";
import { formatClockTime } from "../../lib/format";
import { useSettings } from "../../lib/settings";
import type { MessageItem } from "../../lib/types";
import { cn } from "../../lib/utils";
import type { MessageActions } from "./actions";
import { LinkPreviewCard } from "./linkPreview";
import { MessageContent } from "./MessageContent";
import { MessageToolbar } from "./MessageToolbar";
import { firstLink } from "./text";

export type MessageBubbleProps = {
  item: MessageItem;
  first: boolean;
  last: boolean;
  showSender: boolean;
  actions: MessageActions;
  flash: boolean;
};

/** Readers drawn as avatars; the rest are counted. */
export const SHOWN_READERS = 5;

/** An image or video with nothing around it is drawn without a bubble. */
function mediaOnly(item: MessageItem): boolean {
  const b = item.body;
  return (b.type === "image" || b.type === "video") && !b.caption && !item.replyTo;
}

function TimeLine({ item, actions, overlay }: { item: MessageItem; actions: MessageActions; overlay: boolean }) {
  return (
    <span
      data-slot="message-time"
      className={cn(
        // Faded by its colour, not by opacity: a translucent element is painted apart from the rest.
        "inline-flex items-center gap-1 align-bottom text-[10.5px] leading-none whitespace-nowrap",
        overlay ? "absolute right-2 bottom-2 rounded-full bg-black/50 px-1.5 py-0.5 text-white" : "ml-auto shrink-0 pb-0.5 text-current/70",
      )}
    >
      {item.eventId !== null && actions.pinned.has(item.eventId) && <PinIcon className="size-3" aria-label="Pinned" />}
      {item.edited && <span>edited</span>}
      {formatClockTime(item.ts)}
      {item.isOwn &&
        (item.status === "sending" ? (
          <ClockIcon className="size-3" aria-label="Sending" />
        ) : item.status === "failed" ? (
          <XIcon className="size-3 text-red-500" aria-label="Failed" />
        ) : (
          <CheckCheckIcon className="size-3" aria-label="Sent" />
        ))}
    </span>
  );
}

export const MessageBubble = memo(function MessageBubble({ item, first, last, showSender, actions, flash }: MessageBubbleProps) {
  const { compact, linkPreviews } = useSettings();
  const [hover, setHover] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const own = item.isOwn;
  const b = item.body;
  const sticker = b.type === "image" && b.sticker;
  const bare = sticker || mediaOnly(item);
  const link = linkPreviews && b.type === "text" ? firstLink(b.text) : null;
  const readers = item.readBy.slice(0, SHOWN_READERS);
  const moreReaders = item.readBy.length - readers.length;
  const toolbar = b.type !== "redacted" && (hover || menuOpen);

  return (
    <div
      id={item.eventId ? `ev-${item.eventId}` : undefined}
      data-key={item.id}
      data-slot="message"
      data-own={own}
      className={cn("flex px-4", own ? "flex-row-reverse" : "flex-row", first ? (compact ? "mt-1.5" : "mt-3") : "mt-0.5", flash && "flash")}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
    >
      {!own && last && (
        <button type="button" className="mr-2 shrink-0 self-end" aria-label={item.senderName} onClick={() => actions.onUser(item.sender)}>
          <Avatar token={item.senderAvatar} name={item.senderName} id={item.sender} size={32} />
        </button>
      )}
      {/* The avatar's column is kept by a margin where no avatar stands in it. */}
      <div className={cn("flex max-w-[min(680px,78%)] min-w-0 flex-col", own ? "items-end" : "items-start", !own && !last && "ml-10")}>
        {!own && showSender && first && (
          <button
            type="button"
            className="mb-0.5 ml-3 truncate text-xs font-semibold"
            style={{ color: avatarColour(item.sender) }}
            onClick={() => actions.onUser(item.sender)}
          >
            {item.senderName}
          </button>
        )}
        {/* Positioned (a layer of its own) only while the toolbar stands beside it. */}
        <div className={cn("max-w-full", toolbar && "relative")}>
          <div
            data-slot="bubble"
            className={cn(
              "msg-body max-w-full text-[15px] leading-[1.4]",
              bare && "relative",
              !bare && "rounded-[18px] px-3 py-1.5",
              !bare && (own ? "bubble-own" : "bg-muted"),
              !bare && !first && (own ? "rounded-tr-[8px]" : "rounded-tl-[8px]"),
              !own && item.highlight && "msg-highlight",
            )}
          >
            {item.replyTo && (
              <button
                type="button"
                data-slot="reply-preview"
                onClick={() => actions.onJump(item.replyTo!.eventId)}
                className="mb-1 block w-full border-l-2 border-current/40 pl-2 text-left text-xs opacity-90"
              >
                <div className="font-bold">{item.replyTo.sender ?? "Reply"}</div>
                <div className="line-clamp-2">{item.replyTo.text ?? "…"}</div>
              </button>
            )}
            {bare ? (
              <>
                <MessageContent item={item} actions={actions} />
                {!sticker && <TimeLine item={item} actions={actions} overlay />}
              </>
            ) : (
              // The time sits at the end of the last line when it fits there, else under it.
              <div className="flex flex-wrap items-end gap-x-2">
                <div className="max-w-full min-w-0 flex-auto">
                  <MessageContent item={item} actions={actions} />
                </div>
                <TimeLine item={item} actions={actions} overlay={false} />
              </div>
            )}
          </div>
          {toolbar && (
            <div className={cn("absolute top-1/2 -translate-y-1/2", own ? "right-full mr-1" : "left-full ml-1")}>
              <MessageToolbar item={item} actions={actions} onOpenChange={setMenuOpen} />
            </div>
          )}
        </div>
        {link && <LinkPreviewCard url={link} />}
        {item.reactions.length > 0 && (
          <div data-slot="reactions" className="mt-1 flex flex-wrap gap-1">
            {item.reactions.map((r) => (
              <button
                key={r.key}
                type="button"
                title={r.senders.join(", ")}
                data-mine={r.mine}
                onClick={() => {
                  if (item.eventId) toastOnFailure(BackendApi.react(actions.viewId, item.eventId, r.key));
                }}
                className={cn(
                  "flex h-6 items-center gap-1 rounded-full border px-2 text-xs",
                  r.mine ? "border-primary bg-primary/10" : "bg-background",
                )}
              >
                {r.key.startsWith("mxc://") ? "🖼" : r.key}
                {r.count > 1 ? ` ${r.count}` : ""}
              </button>
            ))}
          </div>
        )}
        {item.thread && !actions.inThread && item.eventId && (
          <button
            type="button"
            data-slot="thread-badge"
            onClick={() => actions.onThread(item.eventId!)}
            className="mt-1 flex max-w-full items-center gap-1.5 rounded-lg px-2 py-1 text-xs text-primary hover:bg-accent"
          >
            <MessageSquareTextIcon className="size-3.5 shrink-0" />
            <span className="shrink-0 font-medium">
              {item.thread.count} {item.thread.count === 1 ? "reply" : "replies"}
            </span>
            {item.thread.latestText && (
              <span className="truncate text-muted-foreground">
                {item.thread.latestSender}: {item.thread.latestText}
              </span>
            )}
          </button>
        )}
        {readers.length > 0 && (
          <div data-slot="read-receipts" className="mt-0.5 flex items-center">
            {readers.map((r) => (
              <span key={r.userId} title={`Read by ${r.userId}`} className="-ml-1 rounded-full ring-2 ring-background first:ml-0">
                <Avatar token={r.avatar} name={r.name} id={r.userId} size={16} />
              </span>
            ))}
            {moreReaders > 0 && <span className="ml-1 text-[10px] text-muted-foreground">+{moreReaders}</span>}
          </div>
        )}
      </div>
    </div>
  );
});
