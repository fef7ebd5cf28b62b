// How the room list puts many new rows into the document. Every visible room has its row, but when
// the list grows by many rows at once (the first "rooms" event, a cleared filter, another chip) the
// frame that shows it draws only the rows that fill the view; the others follow in chunks once that
// frame has been painted, a frame or two later, while a spacer of their height keeps the scroll
// height what it will be. Rows once drawn stay drawn however far the list is scrolled.

/** The height of a row (rooms.css: a 44 px avatar and .5rem of padding above and below). */
export const ROW_PX = 60;

/** Rows drawn in the first frame beyond those that fill the view. */
export const MARGIN_ROWS = 5;

/** Rows added by each task after the first frame, so that frames keep coming while they are added. */
export const CHUNK_ROWS = 200;

/**
 * Rows the first frame of a grown list draws: those that fill a view `viewPx` tall and the margin,
 * and when the selected room lies further down, every row down to it and a view's worth after it,
 * so that it is in the document and can be brought into view at once.
 */
export function firstRows(viewPx: number, selectedIndex: number): number {
  const screen = Math.ceil(Math.max(0, viewPx) / ROW_PX) + MARGIN_ROWS;
  return selectedIndex < 0 ? screen : Math.max(screen, selectedIndex + 1 + screen);
}

/**
 * How many rows a render draws: all rows up to `filled` (those drawn before and the chunks added
 * since), and at least the first screen; never more than the list holds.
 */
export function rowsToDraw(total: number, filled: number, first: number): number {
  return Math.min(total, Math.max(filled, first));
}

/** The rows drawn once the next chunk is added to `drawn` of `total`. */
export function nextChunk(drawn: number, total: number): number {
  return Math.min(total, drawn + CHUNK_ROWS);
}
