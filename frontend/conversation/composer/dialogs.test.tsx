import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { LIVE_UPDATE_INTERVAL_MS, LOCATION_OFF_TEXT, LiveLocationStore, NO_LOCATION_SERVICE_TEXT } from "./location";
import { LOCATION_DESCRIPTION, LocationDialog } from "./LocationDialog";
import { PollDialog, pollRequest } from "./PollDialog";

// Dialogs and menus render slowly on a busy machine; a hung test still fails.
vi.setConfig({ testTimeout: 30_000 });
const settle = () => act(async () => {});
let shell: FakeShell;
let toastError: ReturnType<typeof vi.spyOn>;

/** The webview's position service, driven by the test. */
class FakeGeolocation {
  next: { coords: { latitude: number; longitude: number; accuracy: number } } | { message: string } = {
    coords: { latitude: 52.5, longitude: 13.4, accuracy: 12 },
  };
  watches = new Map<number, { ok: PositionCallback; fail: PositionErrorCallback; options: PositionOptions }>();
  onceOptions: PositionOptions[] = [];
  private id = 0;
  getCurrentPosition = (ok: PositionCallback, fail: PositionErrorCallback, options: PositionOptions) => {
    this.onceOptions.push(options);
    const next = this.next;
    queueMicrotask(() => ("coords" in next ? ok(next as GeolocationPosition) : fail(next as GeolocationPositionError)));
  };
  watchPosition = (ok: PositionCallback, fail: PositionErrorCallback, options: PositionOptions) => {
    this.watches.set(++this.id, { ok, fail, options });
    return this.id;
  };
  clearWatch = (id: number) => this.watches.delete(id);
  report(lat: number) {
    for (const w of this.watches.values())
      w.ok({ coords: { latitude: lat, longitude: 1, accuracy: 5 } } as GeolocationPosition);
  }
  fail(message: string) {
    for (const w of this.watches.values()) w.fail({ message } as GeolocationPositionError);
  }
}
let geo: FakeGeolocation;

beforeEach(() => {
  geo = new FakeGeolocation();
  Object.defineProperty(navigator, "geolocation", { configurable: true, value: geo });
  shell = installFakeShell()
    .on("create_poll", () => null)
    .on("send_location", () => null)
    .on("start_live_location", () => null)
    .on("update_live_location", () => null)
    .on("stop_live_location", () => null);
  toastError = vi.spyOn(toast, "error").mockImplementation(() => 0);
});
afterEach(() => {
  if (LiveLocationStore.isSharing("!r:hs")) LiveLocationStore.stop("!r:hs");
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("PollDialog", () => {
  it.each([
    ["multiple answers allowed", ["Tea", "  ", " Coffee "], false, true, { answers: ["Tea", "Coffee"], disclosed: true, max: 2 }],
    ["one answer each", ["Tea", "", "Coffee"], false, false, { answers: ["Tea", "Coffee"], disclosed: true, max: 1 }],
    ["results hidden", ["a", "b", "c"], true, true, { answers: ["a", "b", "c"], disclosed: false, max: 3 }],
  ])("with %s sends the filled answers in order", (_, answers, hide, multiple, expected) => {
    expect(pollRequest(" Drink? ", answers, hide, multiple)).toEqual({ question: "Drink?", ...expected });
  });

  function openPoll(onClose = vi.fn()) {
    const view = render(<PollDialog open onClose={onClose} viewId="!r:hs" />);
    const option = (n: number) => screen.getByPlaceholderText(`Option ${n}`);
    const create = () => screen.getByRole("button", { name: "Create poll" }) as HTMLButtonElement;
    return { view, option, create, onClose };
  }

  it("enables Create only with a question and two filled answers, and caps the fields at twenty", () => {
    const p = openPoll();
    expect(screen.getByText("Create a poll")).toBeTruthy();
    expect(screen.getByText("Ask the room a question.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Question"), { target: { value: "Lunch?" } });
    fireEvent.change(p.option(1), { target: { value: "Pizza" } });
    fireEvent.change(p.option(2), { target: { value: "  " } });
    expect(p.create().disabled).toBe(true);
    fireEvent.change(p.option(2), { target: { value: "Soup" } });
    expect(p.create().disabled).toBe(false);
    expect(screen.queryByLabelText("Remove option 1")).toBeNull();
    for (let i = 3; i <= 20; i++) fireEvent.click(screen.getByRole("button", { name: "Add option" }));
    expect(screen.getByPlaceholderText("Option 20")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Add option" })).toBeNull();
    fireEvent.click(screen.getByLabelText("Remove option 20"));
    expect(screen.getByRole("button", { name: "Add option" })).toBeTruthy();
  }, 30_000);

  it("keeps its content on failure and after closing, and resets question and answers after creating", async () => {
    let fail = true;
    shell.on("create_poll", () => {
      if (fail) throw "A poll needs 2–20 answers";
      return null;
    });
    const p = openPoll();
    fireEvent.change(screen.getByLabelText("Question"), { target: { value: " Lunch? " } });
    fireEvent.change(p.option(1), { target: { value: "Pizza" } });
    fireEvent.click(screen.getByRole("button", { name: "Add option" }));
    fireEvent.change(p.option(3), { target: { value: "Soup" } });
    fireEvent.change(p.option(2), { target: { value: " " } });
    fireEvent.click(screen.getByRole("switch", { name: "Allow multiple answers" }));
    fireEvent.click(p.create());
    await settle();
    expect(toastError).toHaveBeenCalledWith("A poll needs 2–20 answers");
    expect(p.onClose).not.toHaveBeenCalled();
    expect((p.option(3) as HTMLInputElement).value).toBe("Soup");
    p.view.rerender(<PollDialog open={false} onClose={p.onClose} viewId="!r:hs" />);
    p.view.rerender(<PollDialog open onClose={p.onClose} viewId="!r:hs" />);
    expect((screen.getByLabelText("Question") as HTMLInputElement).value).toBe(" Lunch? ");
    fail = false;
    fireEvent.click(p.create());
    await settle();
    expect(shell.commands("create_poll").map((c) => c.args)[1]).toEqual({
      viewId: "!r:hs",
      question: "Lunch?",
      answers: ["Pizza", "Soup"],
      disclosed: true,
      max: 2,
    });
    expect(p.onClose).toHaveBeenCalledTimes(1);
    expect((screen.getByLabelText("Question") as HTMLInputElement).value).toBe("");
    expect(screen.queryByPlaceholderText("Option 3")).toBeNull();
    expect(screen.getByRole("switch", { name: "Allow multiple answers" }).getAttribute("aria-checked")).toBe("true");
  });
});

describe("LocationDialog", () => {
  function openLocation(onClose = vi.fn()) {
    render(<LocationDialog open onClose={onClose} viewId="!r:hs|thread|$root" roomId="!r:hs" />);
    return onClose;
  }

  it("sends the current position once with its accuracy and closes", async () => {
    const onClose = openLocation();
    await settle();
    expect(screen.getByText(LOCATION_DESCRIPTION)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Send my current location" }));
    await settle();
    expect(geo.onceOptions).toEqual([{ enableHighAccuracy: true, timeout: 20000 }]);
    expect(shell.commands("send_location").map((c) => c.args)).toEqual([
      { viewId: "!r:hs|thread|$root", lat: 52.5, lon: 13.4, accuracy: 12, description: null },
    ]);
    expect(onClose).toHaveBeenCalled();
  });

  it.each([
    ["the service's message", "User denied Geolocation", "User denied Geolocation"],
    ["a plain fallback", "", LOCATION_OFF_TEXT],
  ])("shows %s when no position can be had, and stays open", async (_, message, shown) => {
    geo.next = { message };
    const onClose = openLocation();
    fireEvent.click(screen.getByRole("button", { name: "Send my current location" }));
    await settle();
    expect(toastError).toHaveBeenCalledWith(shown);
    expect(shell.commands("send_location")).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Send my current location" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("says plainly when the webview cannot read positions at all", async () => {
    Object.defineProperty(navigator, "geolocation", { configurable: true, value: undefined });
    openLocation();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(NO_LOCATION_SERVICE_TEXT);
    expect((screen.getByRole("button", { name: "Send my current location" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("LiveLocationStore", () => {
  it("sends at most one update per 20 s of reported positions, and stops at the first report after the end", async () => {
    vi.useFakeTimers();
    await LiveLocationStore.start("!r:hs", 15);
    expect(shell.commands("start_live_location").map((c) => c.args)).toEqual([{ roomId: "!r:hs", minutes: 15 }]);
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(true);
    expect([...geo.watches.values()][0].options).toEqual({ enableHighAccuracy: true, maximumAge: 15000 });
    // A position every 5 s for one minute.
    for (let t = 0; t < 60_000; t += 5000) {
      geo.report(t);
      vi.advanceTimersByTime(5000);
    }
    expect(shell.commands("update_live_location").map((c) => c.args.lat)).toEqual([0, 20_000, 40_000]);
    expect(LIVE_UPDATE_INTERVAL_MS).toBe(20_000);
    geo.fail("signal lost");
    expect(toastError).toHaveBeenCalledWith("Location unavailable: signal lost");
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(true);
    // The clock passes the end before the end timer runs (a busy or sleeping machine).
    vi.setSystemTime(Date.now() + 15 * 60_000);
    geo.report(1);
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(false);
    expect(geo.watches.size).toBe(0);
    expect(shell.commands("stop_live_location").map((c) => c.args)).toEqual([{ roomId: "!r:hs" }]);
    expect(shell.commands("update_live_location")).toHaveLength(3);
  });

  it("ends a share in the page at its time when no position comes after it", async () => {
    vi.useFakeTimers();
    await LiveLocationStore.start("!r:hs", 15);
    vi.advanceTimersByTime(15 * 60_000 - 1);
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(true);
    vi.advanceTimersByTime(2);
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(false);
    expect(geo.watches.size).toBe(0);
    expect(shell.commands("stop_live_location").map((c) => c.args)).toEqual([{ roomId: "!r:hs" }]);
  });

  it("replaces a running share of the same room so that only the newest watch sends", async () => {
    const seen: boolean[] = [];
    const off = LiveLocationStore.subscribe(() => seen.push(LiveLocationStore.isSharing("!r:hs")));
    await LiveLocationStore.start("!r:hs", 15);
    await LiveLocationStore.start("!r:hs", 15);
    expect(geo.watches.size).toBe(1);
    geo.report(7);
    expect(shell.commands("update_live_location")).toHaveLength(1);
    LiveLocationStore.stop("!r:hs");
    off();
    expect(seen).toEqual([true, true, false]);
  });

  it("starts no share when the backend refuses, and drops the share even when stopping fails", async () => {
    shell.on("start_live_location", () => {
      throw "not joined";
    });
    await expect(LiveLocationStore.start("!r:hs", 60)).rejects.toBe("not joined");
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(false);
    expect(geo.watches.size).toBe(0);
    shell.on("start_live_location", () => null).on("stop_live_location", () => {
      throw "network down";
    });
    await LiveLocationStore.start("!r:hs", 60);
    LiveLocationStore.stop("!r:hs");
    await settle();
    expect(LiveLocationStore.isSharing("!r:hs")).toBe(false);
    expect(toastError).toHaveBeenCalledWith("network down");
  });

  it("checks for a position before a live share starts from the dialog", async () => {
    geo.next = { message: "Position unavailable" };
    render(<LocationDialog open onClose={() => {}} viewId="!r:hs" roomId="!r:hs" />);
    fireEvent.pointerDown(screen.getByRole("button", { name: "Share live location…" }), { button: 0, pointerType: "mouse" });
    await settle();
    expect(screen.getByText("Share for")).toBeTruthy();
    fireEvent.click(screen.getByRole("menuitem", { name: "15 minutes" }));
    await settle();
    expect(toastError).toHaveBeenCalledWith("Position unavailable");
    expect(shell.commands("start_live_location")).toEqual([]);
  });
});
