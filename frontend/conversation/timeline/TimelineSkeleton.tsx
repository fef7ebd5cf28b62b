// What a list shows before its first items arrive.

import { cn } from "../../lib/utils";

const ROWS: [own: boolean, width: string][] = [
  [false, "52%"],
  [false, "70%"],
  [true, "38%"],
  [false, "44%"],
  [true, "64%"],
  [true, "30%"],
];

export function TimelineSkeleton() {
  return (
    <div data-slot="timeline-skeleton" className="fade-in mt-auto flex flex-col gap-3 px-4 py-4">
      {ROWS.map(([own, width], n) => (
        <div key={n} className={cn("flex items-end gap-2", own && "justify-end")}>
          {!own && (
            <div className="size-8 shrink-0 animate-pulse rounded-full bg-muted" style={{ animationDelay: `${80 * n}ms` }} />
          )}
          <div className="h-9 animate-pulse rounded-2xl bg-muted" style={{ width, animationDelay: `${80 * n}ms` }} />
        </div>
      ))}
    </div>
  );
}
