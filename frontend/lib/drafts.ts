// Unsent composer text per timeline view, kept in local storage.

const PREFIX = "velto.draft.";

export const DraftStore = {
  get(viewId: string): string {
    try {
      return localStorage.getItem(PREFIX + viewId) ?? "";
    } catch {
      return "";
    }
  },

  set(viewId: string, text: string): void {
    try {
      if (text === "") localStorage.removeItem(PREFIX + viewId);
      else localStorage.setItem(PREFIX + viewId, text);
    } catch {
      // Drafts are a convenience; a full or locked storage loses nothing else.
    }
  },

  /** Removes every draft; done at sign-out so one account's unsent text does not outlive it. */
  clearAll(): void {
    try {
      const keys: string[] = [];
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key?.startsWith(PREFIX)) keys.push(key);
      }
      for (const key of keys) localStorage.removeItem(key);
    } catch {
      // Nothing more can be done without storage.
    }
  },
};
