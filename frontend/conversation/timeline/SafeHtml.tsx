// Message HTML, sanitised, with its spoilers revealed by a click.

import { memo, useMemo, type MouseEvent } from "react";
import { cn } from "../../lib/utils";
import { sanitizeHtml } from "./sanitize";

function toggleSpoiler(e: MouseEvent<HTMLDivElement>) {
  const target = e.target instanceof Element ? e.target : null;
  const spoiler = target?.closest("[data-mx-spoiler]");
  if (spoiler && e.currentTarget.contains(spoiler)) spoiler.classList.toggle("shown");
}

export const SafeHtml = memo(function SafeHtml({ html, className }: { html: string; className?: string }) {
  const clean = useMemo(() => sanitizeHtml(html), [html]);
  return (
    <div data-slot="safe-html" className={cn("break-words", className)} onClick={toggleSpoiler} dangerouslySetInnerHTML={{ __html: clean }} />
  );
});
