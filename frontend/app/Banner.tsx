import type { ReactNode } from "react";
import { XIcon } from "lucide-react";
import { cn } from "../lib/utils";
import { Button } from "../ui/button";

/** A strip across the window: an icon, a line of text, its buttons and a close button. */
export function Banner(props: {
  tone: "warn" | "info";
  icon: ReactNode;
  children: ReactNode;
  actions?: ReactNode;
  onClose: () => void;
}) {
  return (
    <div
      role="status"
      data-slot="banner"
      className={cn(
        "flex shrink-0 items-center gap-3 border-b px-4 py-2 text-sm",
        props.tone === "warn" ? "bg-amber-500/15" : "bg-primary/10",
      )}
    >
      <span className="flex shrink-0 items-center">{props.icon}</span>
      <span className="min-w-0 flex-1">{props.children}</span>
      {props.actions}
      <Button variant="ghost" size="icon-sm" aria-label="Close" onClick={props.onClose}>
        <XIcon />
      </Button>
    </div>
  );
}
