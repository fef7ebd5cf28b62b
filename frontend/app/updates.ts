// The page's memory of the last update check, shared by the root's banner and the settings.

import { useSyncExternalStore } from "react";
import { BackendApi } from "../lib/backend";
import { getSettings } from "../lib/settings";
import { openUrl } from "../lib/shell";
import type { UpdateInfo } from "../lib/types";

let current: UpdateInfo | null = null;
const subscribers = new Set<(info: UpdateInfo | null) => void>();

export const UpdateStore = {
  get: (): UpdateInfo | null => current,
  set(info: UpdateInfo | null): void {
    current = info;
    for (const fn of [...subscribers]) fn(info);
  },
  subscribe(fn: (info: UpdateInfo | null) => void): () => void {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};

export function useUpdateInfo(): UpdateInfo | null {
  return useSyncExternalStore(UpdateStore.subscribe, UpdateStore.get);
}

/** Asks the release servers named by the settings at this moment; a failure keeps the stored value. */
export async function checkForUpdate(): Promise<UpdateInfo> {
  const info = await BackendApi.checkUpdate(getSettings().updateSource);
  UpdateStore.set(info);
  return info;
}

/** Installs the update, or opens the release page when the release has no installer. */
export async function applyUpdate(info: UpdateInfo): Promise<void> {
  if (!info.asset) {
    await openUrl(info.page);
    return;
  }
  await BackendApi.installUpdate(info.asset);
}
