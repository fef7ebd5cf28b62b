// The composer's text rules: when to offer mention suggestions, which entries to offer, and how
// the message record is built from what was typed and picked.

import { PERMALINK_PREFIX } from "../../lib/links";
import type { MemberEntry, Outgoing } from "../../lib/types";

/** At most this many members are offered at once. */
export const MAX_MEMBER_SUGGESTIONS = 8;

/**
 * The lower-cased query after an "@" that ends the text before the caret, or null when no
 * suggestions are wanted. The "@" must start the text or follow white space, so an address in a
 * word ("me@home") offers nothing.
 */
export function mentionQueryAt(beforeCaret: string): string | null {
  const match = /(?:^|\s)@([^\s@]{0,40})$/u.exec(beforeCaret);
  return match ? match[1].toLowerCase() : null;
}

export type Suggestion = { kind: "member"; member: MemberEntry } | { kind: "room" };

/** Joined members whose name or id contains the query, then the whole-room entry when it fits. */
export function suggestionsFor(query: string | null, members: MemberEntry[]): Suggestion[] {
  if (query === null) return [];
  const list: Suggestion[] = members
    .filter((m) => m.membership === "join")
    .filter((m) => m.name.toLowerCase().includes(query) || m.userId.toLowerCase().includes(query))
    .slice(0, MAX_MEMBER_SUGGESTIONS)
    .map((member) => ({ kind: "member", member }));
  if ("room".startsWith(query)) list.push({ kind: "room" });
  return list;
}

/** "@room" standing on its own: at the start or after white space, and not running into a word. */
export function mentionsRoom(text: string): boolean {
  return /(?:^|\s)@room(?![\p{L}\p{N}_])/u.test(text);
}

/**
 * A display name as the text of a markdown link. Names are chosen by other people, so markdown's
 * punctuation is escaped: a name like "x](https://evil)" stays text instead of becoming a link or
 * markup in the formatted body others receive.
 */
export function escapeLinkText(name: string): string {
  return name.replace(/[\\`*_[\]<>&~]/g, (c) => "\\" + c);
}

/** The link a picked mention becomes in the sent body. */
export function mentionLink(mentionText: string, userId: string): string {
  return `[${escapeLinkText(mentionText.slice(1))}](${PERMALINK_PREFIX}${userId})`;
}

/**
 * The message record for the trimmed text. Each picked mention (in the order picked) that still
 * occurs in the text adds its user id and has every occurrence turned into a link; mentions typed
 * by hand stay plain text.
 */
export function buildOutgoing(trimmed: string, picked: ReadonlyMap<string, string>): Outgoing & {
  body: string;
  mentions: string[];
  mentionRoom: boolean;
} {
  const mentionRoom = mentionsRoom(trimmed);
  const mentions: string[] = [];
  let body = trimmed;
  for (const [text, userId] of picked) {
    if (!body.includes(text)) continue;
    if (!mentions.includes(userId)) mentions.push(userId);
    body = body.split(text).join(mentionLink(text, userId));
  }
  return { body, mentions, mentionRoom };
}
