// Times are milliseconds since 1970, shown in the local time zone and the webview's locale.

const SIX_DAYS = 518_400_000;

function sameDate(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The calendar date before `now` (not "24 hours ago", which misses around clock changes). */
function previousDate(now: Date): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
}

// Making a formatter costs far more than using one, and every message and room row shows a time:
// each kind is made once, on first use (so it follows the locale and zone the page has by then).
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatWith(kind: string, options: Intl.DateTimeFormatOptions, date: Date): string {
  let f = formatters.get(kind);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, options);
    formatters.set(kind, f);
  }
  return f.format(date);
}

export function formatClockTime(ts: number): string {
  return formatWith("clock", { hour: "2-digit", minute: "2-digit" }, new Date(ts));
}

export function formatListTime(ts: number | null | undefined, now: number = Date.now()): string {
  if (!ts) return "";
  const date = new Date(ts);
  if (sameDate(date, new Date(now))) return formatClockTime(ts);
  if (now - ts < SIX_DAYS) return formatWith("weekday", { weekday: "short" }, date);
  return formatWith("day-month", { day: "numeric", month: "short" }, date);
}

export function formatDayLabel(ts: number, now: number = Date.now()): string {
  const date = new Date(ts);
  const today = new Date(now);
  if (sameDate(date, today)) return "Today";
  if (sameDate(date, previousDate(today))) return "Yesterday";
  return formatWith("day-label", { weekday: "long", day: "numeric", month: "long" }, date);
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
