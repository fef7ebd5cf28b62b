// The dialog of files waiting to be sent: tiles with previews, a caption, "Add more" and "Send".

import { FileIcon, Loader2Icon, PaperclipIcon, SendHorizontalIcon, XIcon } from "lucide-react";
import { Button } from "../../ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../ui/dialog";
import { Input } from "../../ui/input";
import type { PendingAttachment } from "./attachments";

type Props = {
  attachments: PendingAttachment[];
  caption: string;
  sending: boolean;
  onCaption: (caption: string) => void;
  onRemove: (index: number) => void;
  onAddMore: () => void;
  onSend: () => void;
  /** Discards every file and the caption. */
  onDiscard: () => void;
};

export function AttachmentsDialog({ attachments, caption, sending, onCaption, onRemove, onAddMore, onSend, onDiscard }: Props) {
  const single = attachments.length === 1;
  return (
    <Dialog
      open={attachments.length > 0}
      onOpenChange={(open) => {
        if (!open && !sending) onDiscard();
      }}
    >
      <DialogContent className="sm:max-w-[512px]">
        <DialogHeader>
          <DialogTitle className="truncate">
            {single ? `Send ${attachments[0].name}` : `Send ${attachments.length} items`}
          </DialogTitle>
          <DialogDescription>
            {single ? "Add a caption if you like." : "They'll be sent together as one album."}
          </DialogDescription>
        </DialogHeader>
        <div className="grid max-h-72 grid-cols-3 gap-2 overflow-y-auto" data-slot="attachment-grid">
          {attachments.map((a, i) => (
            <div
              key={i}
              data-attachment={a.name}
              className="group relative aspect-square overflow-hidden rounded-lg border bg-muted"
            >
              {a.preview ? (
                <img src={a.preview} alt={a.name} className="size-full object-cover" />
              ) : (
                <div className="flex size-full flex-col items-center justify-center gap-1.5 p-2 text-center">
                  <FileIcon className="size-7 text-muted-foreground" />
                  <span className="line-clamp-2 text-xs break-all">{a.name}</span>
                </div>
              )}
              <Button
                variant="secondary"
                size="icon-xs"
                aria-label={`Remove ${a.name}`}
                className="absolute top-1 right-1 rounded-full opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
                onClick={() => onRemove(i)}
              >
                <XIcon />
              </Button>
            </div>
          ))}
        </div>
        <Input
          autoFocus
          placeholder="Caption"
          value={caption}
          onChange={(e) => onCaption(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              if (!sending) onSend();
            }
          }}
        />
        <DialogFooter className="justify-between sm:justify-between">
          <Button variant="outline" onClick={onAddMore}>
            <PaperclipIcon />
            Add more
          </Button>
          <Button onClick={onSend} disabled={sending} aria-label="Send">
            {sending ? <Loader2Icon className="animate-spin" /> : <SendHorizontalIcon />}
            {!sending && "Send"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
