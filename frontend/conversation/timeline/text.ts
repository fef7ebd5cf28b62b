// Plain-text rules of message bodies.

export type TextPiece = { text: string; link: boolean };

const LINK = /https?:\/\/[^\s<>"')]+/g;
const FIRST_LINK = new RegExp(LINK.source);

/** The text split into alternating plain runs and web links. */
export function splitLinks(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const m of text.matchAll(LINK)) {
    const start = m.index ?? 0;
    if (start > at) pieces.push({ text: text.slice(at, start), link: false });
    pieces.push({ text: m[0], link: true });
    at = start + m[0].length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), link: false });
  return pieces;
}

/** The first web link of a text, or null. */
export function firstLink(text: string): string | null {
  return FIRST_LINK.exec(text)?.[0] ?? null;
}

const PICTOGRAPHIC = /^\p{Extended_Pictographic}$/u;

/** One to three pictographic characters and nothing else: drawn large. */
export function isEmojiOnly(text: string): boolean {
  const trimmed = text.trim();
  // A pictographic character takes at most two code units: longer texts are not split at all.
  if (trimmed.length > 6) return false;
  const chars = [...trimmed];
  return chars.length >= 1 && chars.length <= 3 && chars.every((c) => PICTOGRAPHIC.test(c));
}
