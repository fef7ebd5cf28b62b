// The body of a message, drawn by its type.

import { DownloadIcon, FileIcon, LockIcon, PlayIcon, Trash2Icon } from "lucide-react";
import { media_url } from "../../lib/backend";
import { formatDuration, formatSize } from "../../lib/format";
import { stripReplyFallback } from "../../lib/summary";
import type { MessageItem } from "../../lib/types";
import { cn } from "../../lib/utils";
import type { MessageActions } from "./actions";
import { LocationCard } from "./LocationCard";
import { MediaThumb } from "./MediaThumb";
import { PollCard } from "./PollCard";
import { SafeHtml } from "./SafeHtml";
import { SaveFileButton } from "./SaveFileButton";
import { isEmojiOnly, splitLinks } from "./text";
import { VoicePlayer } from "./VoicePlayer";

function Caption({ text, html }: { text: string | null; html?: string | null }) {
  if (html) return <SafeHtml html={html} className="mt-1" />;
  if (text) return <div className="mt-1 whitespace-pre-wrap break-words">{text}</div>;
  return null;
}

function PlainText({ text }: { text: string }) {
  return (
    <>
      {splitLinks(text).map((p, i) =>
        p.link ? (
          <a key={i} href={p.text} target="_blank" rel="noopener noreferrer">
            {p.text}
          </a>
        ) : (
          p.text
        ),
      )}
    </>
  );
}

export function MessageContent({ item, actions }: { item: MessageItem; actions: MessageActions }) {
  const b = item.body;
  switch (b.type) {
    case "text": {
      if (b.html) return <SafeHtml html={b.html} className={cn(b.emote && "italic", b.notice && "opacity-80")} />;
      const text = stripReplyFallback(b.text);
      return (
        <div
          data-slot="text-body"
          className={cn("whitespace-pre-wrap break-words", b.notice && "opacity-80", isEmojiOnly(text) && "text-[36px] leading-tight")}
        >
          {b.emote ? (
            <>
              <b>* {item.senderName} </b>
              <i>
                <PlainText text={text} />
              </i>
            </>
          ) : (
            <PlainText text={text} />
          )}
        </div>
      );
    }
    case "image":
      return (
        <div data-slot="image-body">
          <button type="button" className="block" onClick={() => actions.onView(b.media, b.name, "image", b.mime)}>
            <MediaThumb media={b.media} thumb={b.thumb} width={b.width} height={b.height} name={b.name} sticker={b.sticker} mime={b.mime} />
          </button>
          <Caption text={b.caption} html={b.htmlCaption} />
        </div>
      );
    case "video":
      return (
        <div data-slot="video-body">
          <button type="button" className="relative block" onClick={() => actions.onView(b.media, b.name, "video", b.mime)}>
            {b.thumb ? (
              <MediaThumb media={b.media} thumb={b.thumb} width={b.width} height={b.height} name={b.name} mime={b.mime} />
            ) : (
              <MediaThumb media={b.media} thumb={null} width={b.width} height={b.height} name={b.name} mime={b.mime} video />
            )}
            <span className="absolute inset-0 m-auto flex size-12 items-center justify-center rounded-full bg-black/60 text-white">
              <PlayIcon className="size-5" />
            </span>
            {b.duration !== null && (
              <span className="absolute bottom-2 left-2 rounded bg-black/60 px-1 text-xs text-white">{formatDuration(b.duration)}</span>
            )}
          </button>
          <Caption text={b.caption} />
        </div>
      );
    case "audio":
      if (b.voice) return <VoicePlayer body={b} />;
      return (
        <div data-slot="audio-body">
          <div className="flex items-center gap-1.5">
            <FileIcon className="size-4 shrink-0" />
            <span className="truncate">{b.name}</span>
          </div>
          <audio controls preload="none" src={media_url(b.media, null, b.mime)} className="mt-1 h-9 w-72" />
          <Caption text={b.caption} />
        </div>
      );
    case "file":
      return (
        <div data-slot="file-body">
          <SaveFileButton token={b.media} name={b.name} className="flex items-center gap-2.5">
            <span className="flex size-9 shrink-0 items-center justify-center rounded-full bg-foreground/10">
              <FileIcon className="size-4" />
            </span>
            <span className="min-w-0">
              <span className="block truncate font-medium">{b.name}</span>
              <span className="flex items-center gap-1 text-xs opacity-70">
                <DownloadIcon className="size-3" />
                {b.size ? formatSize(b.size) : "Download"}
              </span>
            </span>
          </SaveFileButton>
          <Caption text={b.caption} />
        </div>
      );
    case "gallery": {
      const n = b.items.length;
      const cols = n === 1 ? 1 : n === 2 || n === 4 ? 2 : 3;
      return (
        <div data-slot="gallery-body">
          <div className="grid gap-1" style={{ gridTemplateColumns: `repeat(${cols}, 144px)` }}>
            {b.items.map((g, i) =>
              g.kind === "image" || g.kind === "video" ? (
                <button
                  key={i}
                  type="button"
                  className="relative size-36 overflow-hidden rounded-lg bg-muted"
                  onClick={() => actions.onView(g.media, g.name, g.kind as "image" | "video", g.mime)}
                >
                  <img src={media_url(g.thumb ?? g.media, 360)} alt={g.name} loading="lazy" className="size-full object-cover" draggable={false} />
                  {g.kind === "video" && <PlayIcon className="absolute inset-0 m-auto size-8 text-white" />}
                </button>
              ) : (
                <SaveFileButton key={i} token={g.media} name={g.name} className="flex size-36 flex-col items-center justify-center gap-1 rounded-lg bg-muted p-2 text-xs">
                  <FileIcon className="size-5" />
                  <span className="w-full truncate text-center">{g.name}</span>
                </SaveFileButton>
              ),
            )}
          </div>
          <Caption text={b.caption} />
        </div>
      );
    }
    case "location":
      return <LocationCard body={b} />;
    case "poll":
      return <PollCard item={item} poll={b} actions={actions} />;
    case "redacted":
      return (
        // The right padding keeps the slanted last letter inside the faded layer, which clips it.
        <div className="flex items-center gap-1.5 pr-0.5 italic opacity-60">
          <Trash2Icon className="size-3.5" />
          Message deleted
        </div>
      );
    case "encrypted":
      return (
        <div className="flex items-center gap-1.5 pr-0.5 italic opacity-60">
          <LockIcon className="size-3.5 shrink-0" />
          Waiting for this message — verify this device or enter your recovery key
        </div>
      );
    default:
      return <div className="opacity-70">{(b as { text?: string }).text}</div>;
  }
}
