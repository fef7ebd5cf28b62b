// A run of room changes: each line when short, else one line that opens to all of them.

import { useState } from "react";
import { ChevronRightIcon } from "lucide-react";
import { cn } from "../../lib/utils";
import { FOLD_FROM, stateRunSummary, type StateItem } from "./grouping";

const LINE = "px-4 py-0.5 text-center text-xs text-muted-foreground";

export function StateRun({ items }: { items: StateItem[] }) {
  const [open, setOpen] = useState(false);
  if (items.length < FOLD_FROM)
    return (
      <div data-slot="state-run">
        {items.map((s) => (
          <div key={s.id} className={LINE}>
            {s.text}
          </div>
        ))}
      </div>
    );
  return (
    <div data-slot="state-run" className="py-0.5">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="mx-auto flex items-center gap-1 rounded-full px-2 py-0.5 text-xs text-muted-foreground hover:bg-accent"
      >
        <ChevronRightIcon className={cn("size-3 transition-transform", open && "rotate-90")} /> {stateRunSummary(items.map((s) => s.text))}
      </button>
      {open &&
        items.map((s) => (
          <div key={s.id} className={LINE}>
            {s.text}
          </div>
        ))}
    </div>
  );
}
