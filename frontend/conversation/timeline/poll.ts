// The rules of a poll card: the choice a click makes, when results show, the footer line.

import type { MessageBody } from "../../lib/types";

export type PollBody = Extract<MessageBody, { type: "poll" }>;

export function currentChoice(poll: PollBody): string[] {
  return poll.answers.filter((a) => a.mine).map((a) => a.id);
}

/** The choice after clicking one answer: toggled within at most `max` answers, newest kept. */
export function nextChoice(choice: readonly string[], answer: string, max: number): string[] {
  if (max <= 1) return [answer];
  const next = choice.includes(answer) ? choice.filter((id) => id !== answer) : [...choice, answer];
  return next.slice(Math.max(0, next.length - max));
}

export function showsResults(poll: PollBody): boolean {
  return poll.ended || (poll.disclosed && poll.answers.some((a) => a.mine));
}

/** The widest bar's vote count (never below 1, so no bar divides by zero). */
export function largestVotes(poll: PollBody): number {
  return Math.max(1, ...poll.answers.map((a) => a.votes));
}

export function pollFooter(poll: PollBody): string {
  if (poll.ended) return `Final result · ${poll.total} votes`;
  if (poll.disclosed) return `${poll.total} votes`;
  if (poll.answers.some((a) => a.mine)) return "Results are shown when the poll ends";
  return `${poll.total} votes`;
}
