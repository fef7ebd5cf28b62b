// The dialogs that the main layout opens from several places (the room list, the banners, the
// Ctrl+K shortcut): the settings, on one of their tabs, and the message search. This is the one
// place they plug in. Neither dialog is built yet, so an open request shows nothing for now; the
// requests themselves are already wired.

export type SettingsTab = "account" | "security" | "updates";

export type AppDialogsProps = {
  /** The settings dialog's tab while it is open; null while it is closed. */
  settings: SettingsTab | null;
  /** Whether the message search is open. */
  search: boolean;
  onCloseSettings: () => void;
  onCloseSearch: () => void;
};

export function AppDialogs(_props: AppDialogsProps) {
  return null;
}
