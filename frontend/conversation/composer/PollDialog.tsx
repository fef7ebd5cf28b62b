// Asks for a question and its answers and starts a poll in the composer's view.

import { useState } from "react";
import { Loader2Icon, PlusIcon, XIcon } from "lucide-react";
import { toast } from "sonner";
import { BackendApi, errorText } from "../../lib/backend";
import { Button } from "../../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../ui/dialog";
import { Input, Label } from "../../ui/input";
import { Switch } from "../../ui/misc";

export const MAX_POLL_ANSWERS = 20;

/** The "create_poll" arguments of what was typed: blank answers left out, max from the switch. */
export function pollRequest(question: string, answers: string[], hideResults: boolean, multiple: boolean) {
  const filled = answers.map((a) => a.trim()).filter((a) => a !== "");
  return {
    question: question.trim(),
    answers: filled,
    disclosed: !hideResults,
    max: multiple ? filled.length : 1,
  };
}

export function canCreatePoll(question: string, answers: string[]): boolean {
  return question.trim() !== "" && answers.filter((a) => a.trim() !== "").length >= 2;
}

type Props = { open: boolean; onClose: () => void; viewId: string };

export function PollDialog({ open, onClose, viewId }: Props) {
  const [question, setQuestion] = useState("");
  const [answers, setAnswers] = useState<string[]>(["", ""]);
  const [hideResults, setHideResults] = useState(false);
  const [multiple, setMultiple] = useState(false);
  const [busy, setBusy] = useState(false);

  async function create() {
    const r = pollRequest(question, answers, hideResults, multiple);
    setBusy(true);
    try {
      await BackendApi.createPoll(viewId, r.question, r.answers, r.disclosed, r.max);
      setQuestion("");
      setAnswers(["", ""]);
      onClose();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="sm:max-w-md">
        <DialogHeader>
          <DialogTitle>Create a poll</DialogTitle>
          <DialogDescription>Ask the room a question.</DialogDescription>
        </DialogHeader>
        <div className="grid gap-2">
          <Label htmlFor="poll-question">Question</Label>
          <Input id="poll-question" autoFocus value={question} onChange={(e) => setQuestion(e.target.value)} />
        </div>
        <div className="grid gap-2">
          {answers.map((answer, i) => (
            <div key={i} className="flex items-center gap-1.5">
              <Input
                placeholder={`Option ${i + 1}`}
                value={answer}
                onChange={(e) => setAnswers((list) => list.map((a, j) => (j === i ? e.target.value : a)))}
              />
              {answers.length > 2 && (
                <Button
                  variant="ghost"
                  size="icon-sm"
                  aria-label={`Remove option ${i + 1}`}
                  onClick={() => setAnswers((list) => list.filter((_, j) => j !== i))}
                >
                  <XIcon />
                </Button>
              )}
            </div>
          ))}
          {answers.length < MAX_POLL_ANSWERS && (
            <Button variant="ghost" size="sm" className="justify-self-start" onClick={() => setAnswers((l) => [...l, ""])}>
              <PlusIcon />
              Add option
            </Button>
          )}
        </div>
        <label className="flex items-center justify-between gap-3 text-sm">
          Hide results until the poll ends
          <Switch checked={hideResults} onCheckedChange={setHideResults} />
        </label>
        <label className="flex items-center justify-between gap-3 text-sm">
          Allow multiple answers
          <Switch checked={multiple} onCheckedChange={setMultiple} />
        </label>
        <DialogFooter>
          <Button disabled={busy || !canCreatePoll(question, answers)} onClick={() => void create()} aria-label="Create poll">
            {busy ? <Loader2Icon className="animate-spin" /> : "Create poll"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
