// Times are milliseconds since 1970, shown in the local time zone and the webview's locale.

const SIX_DAYS = 518_400_000;

function sameDate(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The calendar date before `now` (not "24 hours ago", which misses around clock changes). */
function previousDate(now: Date): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
}

// One formatter for the page: building one per call is costly and every message shows a time.
let clockFormat: Intl.DateTimeFormat | null = null;

export function formatClockTime(ts: number): string {
  clockFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  return clockFormat.format(ts);
}

export function formatListTime(ts: number | null | undefined, now: number = Date.now()): string {
  if (!ts) return "";
  const date = new Date(ts);
  if (sameDate(date, new Date(now))) return formatClockTime(ts);
  if (now - ts < SIX_DAYS) return date.toLocaleDateString(undefined, { weekday: "short" });
  return date.toLocaleDateString(undefined, { day: "numeric", month: "short" });
}

export function formatDayLabel(ts: number, now: number = Date.now()): string {
  const date = new Date(ts);
  const today = new Date(now);
  if (sameDate(date, today)) return "Today";
  if (sameDate(date, previousDate(today))) return "Yesterday";
  return date.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
}

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function formatDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
