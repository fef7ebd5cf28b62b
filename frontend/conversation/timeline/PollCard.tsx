// A poll in the conversation: vote by clicking answers, see results when the poll allows it.

import { BarChart3Icon } from "lucide-react";
import { BackendApi, toastOnFailure } from "../../lib/backend";
import { confirmDialog } from "../../lib/shell";
import type { MessageItem } from "../../lib/types";
import { Button } from "../../ui/button";
import type { MessageActions } from "./actions";
import { currentChoice, largestVotes, nextChoice, pollFooter, showsResults, type PollBody } from "./poll";

export function PollCard({ item, poll, actions }: { item: MessageItem; poll: PollBody; actions: MessageActions }) {
  const results = showsResults(poll);
  const largest = largestVotes(poll);
  const eventId = item.eventId;

  const pick = (answer: string) => {
    if (!eventId) return;
    toastOnFailure(BackendApi.vote(actions.viewId, eventId, nextChoice(currentChoice(poll), answer, poll.max)));
  };

  const end = async () => {
    if (!eventId || !(await confirmDialog("End the poll?"))) return;
    toastOnFailure(BackendApi.endPoll(actions.viewId, eventId));
  };

  return (
    <div data-slot="poll" className="flex min-w-[240px] flex-col gap-1.5">
      <div className="flex items-center gap-1.5 font-semibold">
        <BarChart3Icon className="size-4 shrink-0" />
        <span>{poll.question}</span>
      </div>
      {poll.answers.map((a) => (
        <button
          key={a.id}
          type="button"
          disabled={poll.ended || !eventId}
          onClick={() => pick(a.id)}
          data-answer={a.id}
          className="relative overflow-hidden rounded-lg border px-2.5 py-1.5 text-left text-sm disabled:cursor-default"
        >
          {results && (
            <span className="absolute inset-y-0 left-0 bg-primary/20" style={{ width: `${(a.votes / largest) * 100}%` }} />
          )}
          <span className="relative flex items-center gap-2">
            <span className="flex-1">
              {a.mine ? "✓ " : ""}
              {a.text}
            </span>
            {results && <span className="text-xs tabular-nums">{a.votes}</span>}
          </span>
        </button>
      ))}
      <div className="flex items-center justify-between gap-2 text-xs opacity-70">
        <span>{pollFooter(poll)}</span>
        {item.isOwn && !poll.ended && eventId && (
          <Button variant="ghost" size="xs" onClick={() => void end()}>
            End poll
          </Button>
        )}
      </div>
    </div>
  );
}
