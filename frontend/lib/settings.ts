// The user's preferences, kept in the webview's local storage under "velto.settings".

import { useSyncExternalStore } from "react";

export type ClientSettings = {
  theme: "system" | "light" | "dark";
  pureBlack: boolean;
  linkPreviews: boolean;
  privateReceipts: boolean;
  sendTyping: boolean;
  notifications: boolean;
  notificationSound: boolean;
  elementCallUrl: string;
  updateSource: "both" | "github" | "gitea";
  autoUpdateCheck: boolean;
  compact: boolean;
};

export const SETTINGS_KEY = "velto.settings";
export const DEFAULT_ELEMENT_CALL_URL = "https://call.element.io";

export const DEFAULT_SETTINGS: Readonly<ClientSettings> = Object.freeze({
  theme: "system",
  pureBlack: false,
  linkPreviews: false,
  privateReceipts: false,
  sendTyping: true,
  notifications: true,
  notificationSound: true,
  elementCallUrl: DEFAULT_ELEMENT_CALL_URL,
  updateSource: "both",
  autoUpdateCheck: true,
  compact: false,
});

/** Stored keys over the defaults; keys we do not know are kept. Bad text gives the defaults. */
export function parseSettings(text: string | null): ClientSettings {
  try {
    const stored: unknown = JSON.parse(text ?? "{}");
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return { ...DEFAULT_SETTINGS };
    return { ...DEFAULT_SETTINGS, ...(stored as Partial<ClientSettings>) };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

function readStorage(): string | null {
  try {
    return localStorage.getItem(SETTINGS_KEY);
  } catch {
    return null;
  }
}

let current: ClientSettings = parseSettings(readStorage());
const subscribers = new Set<() => void>();

/** Reads the stored record again; the page does this once, when its script starts. */
export function loadSettings(): ClientSettings {
  current = parseSettings(readStorage());
  return current;
}

export function getSettings(): ClientSettings {
  return current;
}

export function updateSettings(patch: Partial<ClientSettings>): void {
  current = { ...current, ...patch };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(current));
  } catch {
    // The change still holds for this run.
  }
  for (const fn of [...subscribers]) fn();
}

function subscribe(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useSettings(): ClientSettings {
  return useSyncExternalStore(subscribe, getSettings);
}
