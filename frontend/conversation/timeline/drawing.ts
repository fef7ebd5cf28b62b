// How much of a long list is drawn. A list keeps every loaded item, but only its newest rows are
// drawn at first, and older ones as the user scrolls towards them: a long list thus costs a screen
// to show, and a new message lays out little.

/**
 * Entries drawn from the newest end once a list is shown, and how many more each time the user
 * scrolls near the top; older loaded entries are drawn before the backend is asked for more.
 */
export const DRAW_STEP = 40;

/** A first guess at the height of a row: a message of a line or two with the gap above it. */
export const ROW_GUESS_PX = 60;

/** The shortest row there is, as a floor for the measured average. */
const MIN_ROW_PX = 16;

/**
 * Entries drawn in the first frame of a list, from a guess at the rows' height. When they fall
 * short of the view, more are drawn before the frame is painted (`rowsToFill`); the rest of the
 * first step follows once it has been painted (`fillFrom`).
 */
export function firstScreenRows(viewPx: number): number {
  return Math.min(DRAW_STEP, Math.max(1, Math.ceil(viewPx / ROW_GUESS_PX)));
}

/**
 * Entries to put in front of drawn rows that fall `missingPx` short of the view: the missing height
 * at the drawn rows' average height, and one more.
 */
export function rowsToFill(missingPx: number, drawnPx: number, drawnRows: number): number {
  if (missingPx <= 0) return 0;
  const average = drawnRows > 0 ? Math.max(MIN_ROW_PX, drawnPx / drawnRows) : ROW_GUESS_PX;
  return Math.min(DRAW_STEP, Math.ceil(missingPx / average) + 1);
}

/**
 * Where drawing starts once the first screen has been painted: a whole step from the newest end,
 * unless more is drawn already; null when nothing is to be added.
 */
export function fillFrom(entryCount: number, drawFrom: number): number | null {
  const from = Math.max(0, entryCount - DRAW_STEP);
  return from < drawFrom ? from : null;
}
