import { describe, expect, it } from "vitest";
import { formatClockTime, formatDayLabel, formatDuration, formatListTime, formatSize } from "./format";

// The test run pins TZ to Europe/Berlin (clocks go forward on 2025-03-30 and back on 2025-10-26).
const at = (text: string) => new Date(text).getTime();
const HOUR = 3_600_000;
const DAY = 24 * HOUR;

describe("formatSize", () => {
  it.each([
    [0, ""],
    [null, ""],
    [undefined, ""],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5.5 * 1_048_576, "5.5 MB"],
  ])("%s bytes", (n, text) => expect(formatSize(n)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "0:00"],
    [7000, "0:07"],
    [7499, "0:07"],
    [7500, "0:08"],
    [59_600, "1:00"],
    [750_000, "12:30"],
    [4_000_000, "66:40"],
  ])("%s ms", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("formatDayLabel", () => {
  it.each([
    ["shortly after midnight today", "2025-06-12T00:05:00+02:00", "2025-06-12T15:00:00+02:00", "Today"],
    ["late yesterday evening", "2025-06-11T23:55:00+02:00", "2025-06-12T00:10:00+02:00", "Yesterday"],
    ["two days ago", "2025-06-10T12:00:00+02:00", "2025-06-12T12:00:00+02:00", "Tuesday, June 10"],
    // The day after the 23-hour day: 24 hours before 00:30 is still two dates back.
    ["yesterday after the spring change", "2025-03-30T12:00:00+02:00", "2025-03-31T00:30:00+02:00", "Yesterday"],
    ["not yesterday after the spring change", "2025-03-29T23:45:00+01:00", "2025-03-31T00:30:00+02:00", "Saturday, March 29"],
    // The day after the 25-hour day: 24 hours before 23:30 still falls on today.
    ["yesterday after the autumn change", "2025-10-26T00:15:00+02:00", "2025-10-27T23:30:00+01:00", "Yesterday"],
  ])("%s", (_name, moment, now, label) => {
    expect(formatDayLabel(at(moment), at(now))).toBe(label);
  });
});

describe("formatListTime", () => {
  const now = at("2025-06-12T15:00:00+02:00");
  it.each([
    ["no time", 0, ""],
    ["today", at("2025-06-12T09:05:00+02:00"), formatClockTime(at("2025-06-12T09:05:00+02:00"))],
    ["yesterday", now - DAY, "Wed"],
    ["five days ago", now - 5 * DAY, "Sat"],
    ["seven days ago", now - 7 * DAY, "Jun 5"],
  ])("%s", (_name, ts, text) => expect(formatListTime(ts, now)).toBe(text));

  it("shows the time of day with two-digit hour and minute", () => {
    expect(formatClockTime(at("2025-06-12T09:05:00+02:00"))).toMatch(/^09:05/);
  });
});
