// How much of a long list is drawn. A list keeps every loaded item, but only its newest rows are
// drawn at first, and older ones as the user scrolls towards them: a long list thus costs a screen
// to show, and a new message lays out little.

/**
 * Entries drawn from the newest end once a list is shown, and how many more each time the user
 * scrolls near the top; older loaded entries are drawn before the backend is asked for more.
 */
export const DRAW_STEP = 40;

/** The shortest common row: a one-line bubble and the gap above it (state lines are shorter). */
export const MIN_ROW_PX = 32;

/**
 * Entries drawn in the first frame of a list: as many of the shortest rows as fill a view of this
 * height, so that the first screen is drawn whole and nothing more holds it back. The rest of the
 * first step follows once it has been painted (`fillFrom`).
 */
export function firstScreenRows(viewPx: number): number {
  return Math.min(DRAW_STEP, Math.max(1, Math.ceil(viewPx / MIN_ROW_PX)));
}

/**
 * Where drawing starts once the first screen has been painted: a whole step from the newest end,
 * unless more is drawn already; null when nothing is to be added.
 */
export function fillFrom(entryCount: number, drawFrom: number): number | null {
  const from = Math.max(0, entryCount - DRAW_STEP);
  return from < drawFrom ? from : null;
}
