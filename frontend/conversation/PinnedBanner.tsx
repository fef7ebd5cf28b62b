// The strip under the header that shows one pinned message at a time.

import { PinIcon } from "lucide-react";
import { messageSummary } from "../lib/summary";
import type { TimelineItem } from "../lib/types";

/** The pin the banner shows and its text, or null while nothing is pinned. */
export function bannerEntry(
  pinnedIds: readonly string[],
  cursor: number,
  items: readonly TimelineItem[],
): { id: string; text: string; position: string | null } | null {
  const n = pinnedIds.length;
  if (n === 0) return null;
  const k = cursor % n;
  const id = pinnedIds[k];
  const item = items.find((i) => i.kind === "message" && i.eventId === id);
  const text = item && item.kind === "message" ? `${item.senderName}: ${messageSummary(item)}` : "Pinned message";
  return { id, text, position: n > 1 ? `${k + 1}/${n}` : null };
}

export function PinnedBanner({
  pinnedIds,
  cursor,
  items,
  onNext,
  onJump,
}: {
  pinnedIds: readonly string[];
  cursor: number;
  items: readonly TimelineItem[];
  onNext: () => void;
  onJump: (eventId: string) => void;
}) {
  const entry = bannerEntry(pinnedIds, cursor, items);
  if (!entry) return null;
  return (
    <div data-slot="pinned-banner" className="flex items-center gap-2 border-b px-4 py-1.5 text-sm">
      <button type="button" title="Next pinned message" aria-label="Next pinned message" onClick={onNext} className="flex items-center gap-1 text-primary">
        <PinIcon className="size-4" />
        {entry.position && <span className="text-xs tabular-nums">{entry.position}</span>}
      </button>
      <button type="button" className="min-w-0 flex-1 truncate text-left" onClick={() => onJump(entry.id)}>
        {entry.text}
      </button>
    </div>
  );
}
