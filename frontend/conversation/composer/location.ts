// The user's own position: one reading for a single location message, and the page-wide store of
// live-location shares, which sends position updates while a share lasts.

import { toast } from "sonner";
import { BackendApi, errorText } from "../../lib/backend";

/** Shown when the location service gives a failure without any text. */
export const LOCATION_OFF_TEXT = "Location is turned off in your system settings";
/** Shown when the webview has no way to read the position at all. The shell gives the same text as
 * the position failure when the system has no location service. */
export const NO_LOCATION_SERVICE_TEXT = "This system has no location service, so your location can't be shared.";

export const LIVE_UPDATE_INTERVAL_MS = 20_000;

function geolocation(): Geolocation {
  const geo = typeof navigator !== "undefined" ? navigator.geolocation : undefined;
  if (!geo) throw new Error(NO_LOCATION_SERVICE_TEXT);
  return geo;
}

/** One reading with high accuracy, waiting at most 20 seconds. */
export function currentPosition(): Promise<GeolocationPosition> {
  return new Promise((resolve, reject) => {
    try {
      geolocation().getCurrentPosition(
        resolve,
        (e) => reject(new Error(e.message || LOCATION_OFF_TEXT)),
        { enableHighAccuracy: true, timeout: 20_000 },
      );
    } catch (e) {
      reject(e);
    }
  });
}

/** False when the webview offers no way at all to read the position. */
export function canReadPosition(): boolean {
  return typeof navigator !== "undefined" && !!navigator.geolocation;
}

type Share = { watch: number; until: number; last: number; end: ReturnType<typeof setTimeout> };

class LiveLocationShares {
  private shares = new Map<string, Share>();
  private listeners = new Set<() => void>();

  isSharing = (roomId: string): boolean => this.shares.has(roomId);

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Starts sharing in the room for the given minutes; a failure of the backend starts nothing. */
  async start(roomId: string, minutes: number): Promise<void> {
    const geo = geolocation();
    await BackendApi.startLiveLocation(roomId, minutes);
    const previous = this.shares.get(roomId);
    if (previous) {
      geo.clearWatch(previous.watch);
      clearTimeout(previous.end);
    }
    const until = Date.now() + minutes * 60_000;
    // A share also ends in the page at its time when no position comes after it (the backend's
    // own timer ends it on the server), so the banner does not outlive it.
    const end = setTimeout(() => {
      if (this.shares.get(roomId) === share) this.stop(roomId);
    }, minutes * 60_000 + 1);
    const share: Share = { watch: -1, until, last: 0, end };
    this.shares.set(roomId, share);
    share.watch = geo.watchPosition(
      (pos) => {
        if (this.shares.get(roomId) !== share) return;
        const now = Date.now();
        if (now > share.until) {
          this.stop(roomId);
          return;
        }
        if (now - share.last < LIVE_UPDATE_INTERVAL_MS) return;
        share.last = now;
        BackendApi.updateLiveLocation(roomId, pos.coords.latitude, pos.coords.longitude, pos.coords.accuracy).catch(
          () => {},
        );
      },
      (e) => {
        toast.error(`Location unavailable: ${e.message}`);
      },
      { enableHighAccuracy: true, maximumAge: 15_000 },
    );
    this.notify();
  }

  /** Ends the share in the page at once; the backend's failure to stop it is only reported. */
  stop(roomId: string): void {
    const share = this.shares.get(roomId);
    if (share) {
      navigator.geolocation?.clearWatch(share.watch);
      clearTimeout(share.end);
    }
    this.shares.delete(roomId);
    this.notify();
    BackendApi.stopLiveLocation(roomId).catch((e) => {
      toast.error(errorText(e));
    });
  }

  private notify(): void {
    for (const fn of [...this.listeners]) fn();
  }
}

export const LiveLocationStore = new LiveLocationShares();
