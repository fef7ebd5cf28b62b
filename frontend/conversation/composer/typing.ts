// Typing notices of one composer: one "true" per burst of typing, and "false" four seconds after
// the last change, at once when the text becomes blank, after sending, or when the composer goes.

import { BackendApi } from "../../lib/backend";

export const TYPING_IDLE_MS = 4000;

export class TypingNotifier {
  private active = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly roomId: string) {}

  /** A change of the text by the user. */
  changed(text: string, enabled: boolean): void {
    if (!enabled || text.trim() === "") {
      this.withdraw();
      return;
    }
    if (!this.active) {
      this.active = true;
      BackendApi.typing(this.roomId, true).catch(() => {});
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.withdraw(), TYPING_IDLE_MS);
  }

  withdraw(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.active) BackendApi.typing(this.roomId, false).catch(() => {});
    this.active = false;
  }
}
