import type { MessageItem } from "./types";

/** Drops a leading quoted reply ("> " lines followed by an empty line). */
export function stripReplyFallback(text: string): string {
  if (!text.startsWith("> ")) return text;
  const lines = text.split("\n");
  let i = 0;
  while (i < lines.length && lines[i].startsWith("> ")) i++;
  if (i < lines.length && lines[i] === "") return lines.slice(i + 1).join("\n");
  return text;
}

/** The one-line summary of a message, for reply and edit banners and pinned messages. */
export function messageSummary(item: MessageItem): string {
  const b = item.body;
  switch (b.type) {
    case "text":
      return stripReplyFallback(b.text);
    case "image":
      return b.caption || (b.sticker ? "Sticker" : "Photo");
    case "video":
      return b.caption || "Video";
    case "audio":
      return b.voice ? "Voice message" : b.caption || b.name;
    case "file":
      return b.caption || b.name;
    case "gallery":
      return b.caption || `${b.items.length} items`;
    case "location":
      return b.live ? "Live location" : b.description || "Location";
    case "poll":
      return `Poll: ${b.question}`;
    case "redacted":
      return "Message deleted";
    case "encrypted":
      return "Encrypted message";
    default:
      return (b as { text?: string }).text ?? "";
  }
}
