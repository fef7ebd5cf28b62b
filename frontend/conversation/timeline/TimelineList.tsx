// One timeline view of the backend as a scrolling column: opens the view when shown, releases it
// when gone, pages as the user scrolls with the reading position kept, follows the newest message
// while at the bottom, and marks the view read.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { ArrowDownIcon, ArrowUpIcon, Loader2Icon } from "lucide-react";
import { BackendApi, errorText, onTimeline } from "../../lib/backend";
import { formatDayLabel } from "../../lib/format";
import { getSettings } from "../../lib/settings";
import type { TimelineItem } from "../../lib/types";
import { Button } from "../../ui/button";
import type { MessageActions } from "./actions";
import { regroup, type Grouping, type MessageGroupEntry } from "./grouping";
import { MessageBubble } from "./MessageBubble";
import { StateRun } from "./StateRun";
import { TimelineSkeleton } from "./TimelineSkeleton";
import { DRAW_STEP, fillFrom, firstScreenRows, rowsToFill } from "./drawing";
import { claimView, releaseView, useViewItems, ViewCache, type ListKind } from "./viewCache";

export type TimelineListProps = {
  viewId: string;
  roomId: string;
  kind: ListKind;
  target?: string | null;
  actions: MessageActions;
  showSender: boolean;
  live?: boolean;
  markRead?: boolean;
  onItems?: (items: readonly TimelineItem[]) => void;
  empty?: ReactNode;
  placeholder?: readonly TimelineItem[];
};

/** Closer to the end than this counts as being at it. */
const NEAR_BOTTOM_PX = 80;
/** Closer to the top than this pages older items in. */
const NEAR_TOP_PX = 300;
/** The highlight of the opened event outlasts its 1.6 s animation a little. */
const FLASH_MS = 1_800;

/**
 * A drawn message and its distance from the top of the list, kept while rows are put in front:
 * once (older loaded rows drawn), or until the page's list arrived after the page's answer.
 */
type Anchor = { key: string; top: number; once?: boolean; answeredAt?: readonly TimelineItem[] | null };
/** An answered page whose list never changes lets its anchor go after this long. */
const ANCHOR_HOLD_MS = 3_000;

export function TimelineList({
  viewId,
  roomId,
  kind,
  target = null,
  actions,
  showSender,
  live = true,
  markRead = true,
  onItems,
  empty,
  placeholder,
}: TimelineListProps) {
  const cached = useViewItems(viewId);
  const items = cached ?? placeholder ?? null;

  const [atBottom, setAtBottom] = useState(kind !== "event");
  const [atLiveEnd, setAtLiveEnd] = useState(kind !== "event");
  const [busy, setBusy] = useState(false);
  const [flashId, setFlashId] = useState<string | null>(kind === "event" ? target : null);
  const [focusDone, setFocusDone] = useState(false);
  // The first drawn message: the drawn rows start there, however many come in before or after it.
  // null: not chosen yet (the newest rows); "": every row.
  const [firstDrawn, setFirstDrawn] = useState<string | null>(null);

  // The first list is drawn in two parts: the rows of one screen (by the height of the view,
  // measured once shown), then, once they have been painted, the rest of a step.
  const [viewPx, setViewPx] = useState(() => window.innerHeight);
  const [filled, setFilled] = useState(false);

  const scroller = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const busyRef = useRef(false);
  const anchor = useRef<Anchor | null>(null);
  // Event handlers read the latest values; the refs follow each committed render.
  const atBottomRef = useRef(atBottom);
  const atLiveEndRef = useRef(atLiveEnd);
  const onItemsRef = useRef(onItems);
  const placeholderRef = useRef(placeholder);
  useLayoutEffect(() => {
    atBottomRef.current = atBottom;
    atLiveEndRef.current = atLiveEnd;
    onItemsRef.current = onItems;
    placeholderRef.current = placeholder;
  });

  // Open: a pending close is called off, the subscription comes first so that the answer to
  // "open_view" (a "timeline" event with the whole list) is not missed.
  useEffect(() => {
    claimView(viewId);
    let gone = false;
    let release: (() => void) | null = null;
    const open = () => {
      if (gone) return;
      BackendApi.openView(viewId, roomId, kind, target).catch((e) => toast.error(errorText(e)));
    };
    onTimeline((vid, list) => {
      if (vid !== viewId) return;
      if (placeholderRef.current && !list.some((i) => i.kind === "message")) return;
      ViewCache.set(viewId, list);
    }).then(
      (off) => {
        if (gone) off();
        else release = off;
        open();
      },
      open,
    );
    return () => {
      gone = true;
      release?.();
      releaseView(viewId, kind);
    };
  }, [viewId, roomId, kind, target]);

  useEffect(() => {
    if (items) onItemsRef.current?.(items);
  }, [items]);

  // Each list is grouped from the one before it (unchanged items keep their objects).
  const [grouping, setGrouping] = useState<Grouping | null>(null);
  let grouped = grouping;
  if (items && grouping?.items !== items) {
    grouped = regroup(grouping, items);
    setGrouping(grouped);
  }
  const entries = items && grouped ? grouped.entries : NO_ENTRIES;
  // A view around one event, and the pins, are short and drawn whole.
  const pinnedFrom = firstDrawn ? entries.findIndex((e) => e.kind === "message" && e.item.id === firstDrawn) : -1;
  const drawFrom =
    kind === "event" || kind === "pinned" || firstDrawn === ""
      ? 0
      : pinnedFrom >= 0
        ? pinnedFrom
        : Math.max(0, entries.length - (filled ? DRAW_STEP : firstScreenRows(viewPx)));
  const drawn = drawFrom > 0 ? entries.slice(drawFrom) : entries;
  // Pin the start once rows are drawn, so that new messages at the end do not push rows out at the top.
  useLayoutEffect(() => {
    if (pinnedFrom < 0 && drawFrom > 0) setFirstDrawn(firstMessageFrom(entries, drawFrom));
  }, [pinnedFrom, drawFrom, entries]);
  useLayoutEffect(() => {
    const height = scroller.current?.clientHeight;
    if (height) setViewPx(height);
  }, []);
  const lastId = items && items.length ? items[items.length - 1].id : null;
  const count = items?.length ?? 0;

  const restoreAnchor = useCallback(() => {
    const el = scroller.current;
    const a = anchor.current;
    if (!el || !a) return;
    const row = el.querySelector<HTMLElement>(`[data-key="${CSS.escape(a.key)}"]`);
    if (row) el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - a.top;
    if (a.once) anchor.current = null;
  }, []);

  // Older items put in front (and the loader above them coming and going) keep what the user
  // reads where it was. A page's answer and its list arrive in either order.
  useLayoutEffect(() => {
    restoreAnchor();
    const a = anchor.current;
    if (a && a.answeredAt !== undefined && a.answeredAt !== items) anchor.current = null;
  }, [items, busy, drawFrom, restoreAnchor]);

  // After a change at the end: show the opened event once, else follow the bottom.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !items) return;
    if (kind === "event" && target && !focusDone) {
      const row = document.getElementById(`ev-${target}`);
      if (row) {
        el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - (el.clientHeight - row.offsetHeight) / 2;
        setFocusDone(true);
        setTimeout(() => setFlashId(null), FLASH_MS);
      }
      return;
    }
    if (atBottom) el.scrollTop = el.scrollHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lastId, count, atBottom]);

  // Marking read: at the newest end of a live list, with the window focused.
  useEffect(() => {
    if (!live || !markRead || !atBottom || !items || items.length === 0 || !document.hasFocus()) return;
    BackendApi.markRead(viewId, getSettings().privateReceipts).catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lastId, atBottom, viewId, count]);

  useEffect(() => {
    if (!live || !markRead) return;
    const onFocus = () => {
      if (atBottomRef.current) BackendApi.markRead(viewId, getSettings().privateReceipts).catch(() => {});
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [live, markRead, viewId]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || !items) return;
    const nearBottom = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
    setAtBottom(nearBottom && atLiveEndRef.current);
    if (busyRef.current || kind === "pinned") return;
    if (el.scrollTop < NEAR_TOP_PX && drawFrom > 0) {
      drawOlder(drawFrom - DRAW_STEP);
    } else if (el.scrollTop < NEAR_TOP_PX && items.length > 0 && items[0].kind !== "start") {
      startBusy();
      const held = firstVisibleRow(el);
      anchor.current = held;
      BackendApi.paginate(viewId, false)
        .catch(() => {})
        .finally(() => {
          requestAnimationFrame(() => {
            // From here the next list (if any) is the last this anchor holds for.
            if (held && anchor.current === held) held.answeredAt = ViewCache.get(viewId) ?? null;
            endBusy();
            setTimeout(() => {
              if (anchor.current === held) anchor.current = null;
            }, ANCHOR_HOLD_MS);
          });
        });
    } else if (!atLiveEndRef.current && nearBottom) {
      startBusy();
      BackendApi.paginate(viewId, true)
        .then(
          (end) => {
            if (end) setAtLiveEnd(true);
          },
          () => setAtLiveEnd(true),
        )
        .finally(endBusy);
    }
  };

  /** Draws more of the loaded entries in front, keeping the rows in view where they are. */
  const drawOlder = (from: number, list: readonly MessageGroupEntry[] = entries) => {
    const el = scroller.current;
    const row = el ? firstVisibleRow(el) : null;
    anchor.current = row ? { ...row, once: true } : null;
    setFirstDrawn(firstMessageFrom(list, from));
  };

  // First rows that fall short of the view get more in front of them before the frame is painted,
  // up to a step (rows that take no room, in a hidden list, would otherwise draw every entry).
  useLayoutEffect(() => {
    const el = scroller.current;
    if (filled || drawFrom === 0 || !el || !rows.current) return;
    const drawnPx = rows.current.offsetHeight;
    const more = rowsToFill(el.clientHeight - drawnPx, drawnPx, entries.length - drawFrom);
    const from = Math.max(drawFrom - more, entries.length - DRAW_STEP);
    if (from < drawFrom) drawOlder(from);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filled, drawFrom, entries]);
  const drawnRef = useRef({ entries, drawFrom });
  useLayoutEffect(() => {
    drawnRef.current = { entries, drawFrom };
  });
  // The rest of the first step waits for the frame after the one that draws the first screen (the
  // webview may put a painted frame on the display in a later task) and goes in a task of its own;
  // the rows put in front leave the rows in view where they are.
  const shown = items !== null;
  useEffect(() => {
    if (!shown || filled) return;
    let task: ReturnType<typeof setTimeout> | undefined;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        task = setTimeout(() => {
          setFilled(true);
          const { entries: now, drawFrom: from } = drawnRef.current;
          const fill = fillFrom(now.length, from);
          if (fill !== null) drawOlder(fill, now);
        }, 0);
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, filled]);

  // The read marker may lie before the drawn rows: draw down to it, then bring it into view.
  const [markerWanted, setMarkerWanted] = useState(false);
  useEffect(() => {
    if (!markerWanted) return;
    setMarkerWanted(false);
    document.getElementById("read-marker")?.scrollIntoView({ behavior: "smooth", block: "center" });
  }, [markerWanted]);
  const jumpToMarker = () => {
    const index = entries.findIndex((e) => e.kind === "other" && e.item.kind === "readMarker");
    if (index >= 0 && index < drawFrom) drawOlder(index - DRAW_STEP);
    setMarkerWanted(true);
  };

  const startBusy = () => {
    busyRef.current = true;
    setBusy(true);
  };
  const endBusy = () => {
    busyRef.current = false;
    setBusy(false);
  };

  const toBottom = () => {
    if (!atLiveEnd) {
      actions.onJump("");
      return;
    }
    setAtBottom(true);
    scroller.current?.scrollTo({ top: scroller.current.scrollHeight, behavior: "smooth" });
  };

  const markerIndex = items ? items.findIndex((i) => i.kind === "readMarker") : -1;

  return (
    <div className="relative flex min-h-0 flex-1 flex-col" data-slot="timeline" data-view-id={viewId}>
      {/* Its size comes from the column around it, never from its rows (contain: strict): a row
          added or changed lays out the list alone, not the conversation around it. */}
      <div ref={scroller} onScroll={onScroll} className="flex min-h-0 flex-1 flex-col overflow-y-auto contain-strict" data-slot="timeline-scroller">
        {items === null ? (
          <TimelineSkeleton />
        ) : (
          // Block flow, not flex: a message added at the end lays out only itself.
          <div ref={rows} className="mt-auto pb-3" data-slot="timeline-rows">
            {items.length === 0 && empty}
            {busy && (
              <div className="flex justify-center py-2" data-slot="timeline-loading">
                <Loader2Icon className="size-4 animate-spin text-muted-foreground" />
              </div>
            )}
            {drawn.map((e) => (
              <Entry
                key={entryKey(e)}
                entry={e}
                showSender={showSender}
                actions={actions}
                flash={flashId !== null && e.kind === "message" && e.item.eventId === flashId}
              />
            ))}
          </div>
        )}
      </div>
      {kind === "live" && !atBottom && markerIndex > 0 && (
        <Button
          variant="secondary"
          size="xs"
          className="absolute top-2 left-1/2 -translate-x-1/2 rounded-full shadow"
          onClick={jumpToMarker}
        >
          <ArrowUpIcon /> Jump to first unread
        </Button>
      )}
      {kind !== "pinned" && !atBottom && (
        <Button
          variant="secondary"
          size="icon"
          aria-label="Jump to latest"
          className="absolute right-4 bottom-3 rounded-full shadow"
          onClick={toBottom}
        >
          <ArrowDownIcon />
        </Button>
      )}
    </div>
  );
}

const NO_ENTRIES: MessageGroupEntry[] = [];

/** The id of the first message at or after an index ("": draw from the start). */
function firstMessageFrom(entries: readonly MessageGroupEntry[], from: number): string {
  if (from <= 0) return "";
  for (let i = from; i < entries.length; i++) {
    const e = entries[i];
    if (e.kind === "message") return e.item.id;
  }
  return "";
}

function entryKey(e: MessageGroupEntry): string {
  return e.kind === "states" ? e.id : e.item.id;
}

function firstVisibleRow(el: HTMLElement): Anchor | null {
  const top = el.getBoundingClientRect().top;
  // Messages keep their keys; a run of state lines takes the key of its first line, which changes
  // when older lines join it.
  for (const row of el.querySelectorAll<HTMLElement>('[data-slot="message"]')) {
    const r = row.getBoundingClientRect();
    if (r.bottom > top) return { key: row.dataset.key!, top: r.top - top };
  }
  return null;
}

/** One row; an entry that came out of grouping unchanged is not drawn again. */
const Entry = memo(function Entry({
  entry,
  showSender,
  actions,
  flash,
}: {
  entry: MessageGroupEntry;
  showSender: boolean;
  actions: MessageActions;
  flash: boolean;
}) {
  if (entry.kind === "message") {
    const { item } = entry;
    return (
      <MessageBubble
        item={item}
        first={entry.first}
        last={entry.last}
        showSender={showSender}
        actions={actions}
        flash={flash}
      />
    );
  }
  if (entry.kind === "states")
    return (
      <div data-key={entry.id}>
        <StateRun items={entry.items} />
      </div>
    );
  const { item } = entry;
  if (item.kind === "day")
    return (
      <div data-key={item.id} className="flex justify-center py-2">
        <span className="rounded-full bg-muted px-3 py-0.5 text-xs text-muted-foreground">{formatDayLabel(item.ts)}</span>
      </div>
    );
  if (item.kind === "readMarker")
    return (
      <div data-key={item.id} id="read-marker" className="flex items-center gap-2 px-4 py-1 text-xs font-medium text-primary">
        <div className="h-px flex-1 bg-primary" />
        New
        <div className="h-px flex-1 bg-primary" />
      </div>
    );
  return (
    <div data-key={item.id} className="py-4 text-center text-sm text-muted-foreground">
      This is the beginning of the conversation.
    </div>
  );
});
