// The input strip under a conversation or an open thread: text with mentions, replies and edits,
// drafts, typing notices, attachments, and the voice, poll and location pieces.

import {
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ClipboardEvent,
  type KeyboardEvent,
  type Ref,
} from "react";
import {
  ChartColumnIcon,
  CornerUpLeftIcon,
  MapPinIcon,
  PaperclipIcon,
  PencilIcon,
  PlusIcon,
  RadioIcon,
  SendHorizontalIcon,
  SmileIcon,
  XIcon,
} from "lucide-react";
import { toast } from "sonner";
import { Avatar } from "../../lib/avatar";
import { BackendApi, errorText } from "../../lib/backend";
import { DraftStore } from "../../lib/drafts";
import { EmojiPicker } from "../../lib/emoji";
import { getSettings } from "../../lib/settings";
import { openFileDialog } from "../../lib/shell";
import { messageSummary } from "../../lib/summary";
import type { MemberEntry, MessageItem } from "../../lib/types";
import { cn } from "../../lib/utils";
import { Button } from "../../ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../ui/menu";
import { Popover, PopoverContent, PopoverTrigger } from "../../ui/menu";
import { AttachmentsDialog } from "./AttachmentsDialog";
import { attachmentFromBlob, attachmentFromPath, releasePreviews, type PendingAttachment } from "./attachments";
import { LiveLocationStore } from "./location";
import { LocationDialog } from "./LocationDialog";
import { buildOutgoing, mentionQueryAt, suggestionsFor, type Suggestion } from "./message";
import { PollDialog } from "./PollDialog";
import { TypingNotifier } from "./typing";
import { VoiceRecorder } from "./VoiceRecorder";

export type { PendingAttachment } from "./attachments";

export const COMPOSER_HINT = "Enter to send · Shift+Enter for a new line · ↑ to edit · Markdown, /me, /shrug, /plain";
const AUTOFOCUS_DELAY_MS = 180;
const FIELD_MAX_HEIGHT_PX = 192;
const SUGGESTIONS_CLOSE_DELAY_MS = 150;

/** What the conversation view and the thread panel may ask of their composer. */
export type ComposerHandle = {
  reply(item: MessageItem): void;
  edit(item: MessageItem): void;
  addFiles(list: PendingAttachment[]): void;
  focus(): void;
};

export type ComposerProps = {
  viewId: string;
  roomId: string;
  roomName: string;
  members: MemberEntry[];
  /** The newest own editable message of the list above (the conversation only). */
  lastOwn?: MessageItem | null;
  placeholder?: string | null;
  compact?: boolean;
  autoFocus?: boolean;
  ref?: Ref<ComposerHandle>;
};

/** A composer belongs to one view: a new view id starts a new one with that view's draft. */
export function Composer(props: ComposerProps) {
  return <ViewComposer key={props.viewId} {...props} />;
}

function ViewComposer({
  viewId,
  roomId,
  roomName,
  members,
  lastOwn = null,
  placeholder = null,
  compact = false,
  autoFocus = false,
  ref,
}: ComposerProps) {
  const [text, setText] = useState(() => DraftStore.get(viewId));
  const [replyTarget, setReplyTarget] = useState<MessageItem | null>(null);
  const [editTarget, setEditTarget] = useState<MessageItem | null>(null);
  const [attachments, setAttachments] = useState<PendingAttachment[]>([]);
  const [caption, setCaption] = useState("");
  const [sendingFiles, setSendingFiles] = useState(false);
  const [mentionQuery, setMentionQuery] = useState<string | null>(null);
  const [selected, setSelected] = useState(0);
  const [pollOpen, setPollOpen] = useState(false);
  const dialogFromMenu = useRef(false);
  const openFromMenu = (open: (value: boolean) => void) => {
    dialogFromMenu.current = true;
    open(true);
  };
  const [locationOpen, setLocationOpen] = useState(false);

  const field = useRef<HTMLTextAreaElement>(null);
  /** Inserted mention text ("@" + display name) → user id, in the order first picked. */
  const picked = useRef(new Map<string, string>());
  // A composer lives for one view, and so for one room.
  const [typing] = useState(() => new TypingNotifier(roomId));

  const sharing = useSyncExternalStore(LiveLocationStore.subscribe, () => LiveLocationStore.isSharing(roomId));
  const suggestions = useMemo(() => suggestionsFor(mentionQuery, members), [mentionQuery, members]);

  const focusField = useCallback(() => field.current?.focus(), []);
  const nextFrame = (fn: () => void) => requestAnimationFrame(fn);

  // The field grows with its content up to its largest height, then scrolls (the webview cannot
  // size a text area by its content through the style sheet).
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight + (el.offsetHeight - el.clientHeight), FIELD_MAX_HEIGHT_PX)}px`;
  }, [text]);

  // Drafts: every change while not editing is stored; an edit leaves the stored draft alone.
  useEffect(() => {
    if (!editTarget) DraftStore.set(viewId, text);
  }, [viewId, text, editTarget]);

  useEffect(() => {
    const timer = autoFocus ? setTimeout(focusField, AUTOFOCUS_DELAY_MS) : null;
    return () => {
      if (timer) clearTimeout(timer);
      typing.withdraw();
    };
  }, [autoFocus, focusField, typing]);

  const startEdit = useCallback(
    (item: MessageItem) => {
      setReplyTarget(null);
      setEditTarget(item);
      setText(item.plain ?? messageSummary(item));
      nextFrame(focusField);
    },
    [focusField],
  );

  const cancelEdit = useCallback(() => {
    setEditTarget(null);
    setText(DraftStore.get(viewId));
  }, [viewId]);

  const startReply = useCallback(
    (item: MessageItem) => {
      if (editTarget) cancelEdit();
      setReplyTarget(item);
      focusField();
    },
    [editTarget, cancelEdit, focusField],
  );

  const addFiles = useCallback((list: PendingAttachment[]) => {
    if (list.length) setAttachments((current) => [...current, ...list]);
  }, []);

  useImperativeHandle(ref, () => ({ reply: startReply, edit: startEdit, addFiles, focus: focusField }), [
    startReply,
    startEdit,
    addFiles,
    focusField,
  ]);

  function onTextChange(value: string, caret: number | null) {
    setText(value);
    setMentionQuery(mentionQueryAt(caret === null ? value : value.slice(0, caret)));
    setSelected(0);
    typing.changed(value, getSettings().sendTyping);
  }

  function pick(s: Suggestion) {
    const el = field.current;
    const caret = el ? el.selectionStart : text.length;
    const before = text.slice(0, caret).replace(/@[^\s@]*$/u, "");
    const after = text.slice(caret);
    const inserted = s.kind === "room" ? "@room" : `@${s.member.name}`;
    // A later pick of the same name takes the newer id but keeps its first place.
    if (s.kind === "member") picked.current.set(inserted, s.member.userId);
    const next = before + inserted + " " + after;
    setText(next);
    setMentionQuery(null);
    const position = before.length + inserted.length + 1;
    nextFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(position, position);
    });
  }

  function send() {
    const trimmed = text.trim();
    if (trimmed === "" || sendingFiles) return;
    const message = buildOutgoing(trimmed, picked.current);
    typing.withdraw();
    if (editTarget) {
      const target = editTarget;
      setEditTarget(null);
      setText(DraftStore.get(viewId));
      // An own message still on its way is named by its transaction id.
      BackendApi.edit(viewId, target.eventId ?? target.id, message, target.body.type !== "text").catch((e) => {
        toast.error(errorText(e));
      });
      return;
    }
    setText("");
    DraftStore.set(viewId, "");
    const replyTo = replyTarget?.eventId ?? null;
    setReplyTarget(null);
    picked.current.clear();
    BackendApi.send(viewId, { ...message, replyTo }).catch((e) => {
      toast.error(errorText(e));
      setText(trimmed);
    });
  }

  function onKeyDown(e: KeyboardEvent<HTMLTextAreaElement>) {
    if (suggestions.length > 0) {
      if (e.key === "ArrowDown") {
        e.preventDefault();
        setSelected((i) => (i + 1) % suggestions.length);
        return;
      }
      if (e.key === "ArrowUp") {
        e.preventDefault();
        setSelected((i) => (i - 1 + suggestions.length) % suggestions.length);
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        pick(suggestions[Math.min(selected, suggestions.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        setMentionQuery(null);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape") {
      setReplyTarget(null);
      if (editTarget) cancelEdit();
    } else if (e.key === "ArrowUp" && text === "" && lastOwn) {
      e.preventDefault();
      startEdit(lastOwn);
    }
  }

  async function onPaste(e: ClipboardEvent) {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    const now = Date.now();
    addFiles(await Promise.all(files.map((f, i) => attachmentFromBlob(f, i, now))));
  }

  async function pickFiles() {
    const chosen = await openFileDialog({ multiple: true }).catch((err) => {
      toast.error(errorText(err));
      return null;
    });
    if (chosen === null || chosen === undefined) return;
    addFiles((Array.isArray(chosen) ? chosen : [chosen]).map(attachmentFromPath));
  }

  async function sendFiles() {
    if (sendingFiles || attachments.length === 0) return;
    setSendingFiles(true);
    try {
      await BackendApi.sendFiles(
        viewId,
        attachments.map((a) => a.spec),
        caption.trim() === "" ? null : caption.trim(),
        replyTarget?.eventId ?? null,
      );
      releasePreviews(attachments);
      setAttachments([]);
      setCaption("");
      setReplyTarget(null);
    } catch (err) {
      toast.error(errorText(err));
    } finally {
      setSendingFiles(false);
    }
  }

  function removeAttachment(index: number) {
    setAttachments((list) => {
      const gone = list[index];
      if (gone) releasePreviews([gone]);
      return list.filter((_, i) => i !== index);
    });
  }

  function discardAttachments() {
    releasePreviews(attachments);
    setAttachments([]);
    setCaption("");
  }

  const target = editTarget ?? replyTarget;
  return (
    <footer
      data-slot="composer"
      className={cn("border-t", compact ? "px-3 py-2" : "px-4 py-3")}
      onPaste={(e) => void onPaste(e)}
    >
      {target && (
        <div className="mb-2 flex items-center gap-2 rounded-md bg-muted px-3 py-1.5 text-sm" data-slot="composer-target">
          {editTarget ? <PencilIcon className="size-4 shrink-0" /> : <CornerUpLeftIcon className="size-4 shrink-0" />}
          <div className="min-w-0 flex-1">
            <div className="text-xs font-medium">{editTarget ? "Editing" : `Replying to ${target.senderName}`}</div>
            <div className="truncate text-xs text-muted-foreground">{messageSummary(target)}</div>
          </div>
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label={editTarget ? "Cancel editing" : "Cancel reply"}
            onClick={() => {
              setReplyTarget(null);
              if (editTarget) cancelEdit();
            }}
          >
            <XIcon />
          </Button>
        </div>
      )}
      {sharing && (
        <div className="mb-2 flex items-center gap-2 rounded-md bg-green-600/15 px-3 py-1.5 text-sm text-green-700 dark:text-green-400">
          <RadioIcon className="size-4 animate-pulse" />
          <span className="flex-1">Sharing your live location</span>
          <Button variant="outline" size="xs" onClick={() => LiveLocationStore.stop(roomId)}>
            Stop
          </Button>
        </div>
      )}
      <div className="relative flex items-end gap-2">
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" className="size-11 shrink-0 rounded-full" aria-label="Attach" title="Attach">
              <PlusIcon className="size-5" />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent
            side="top"
            onCloseAutoFocus={(e) => {
              // A dialog opened from the menu owns the focus now: handing it back to the trigger
              // would take the first keystrokes meant for the dialog's first field.
              if (dialogFromMenu.current) e.preventDefault();
              dialogFromMenu.current = false;
            }}
          >
            <DropdownMenuItem onSelect={() => void pickFiles()}>
              <PaperclipIcon />
              Photos, videos &amp; files
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => openFromMenu(setLocationOpen)}>
              <MapPinIcon />
              Location
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => openFromMenu(setPollOpen)}>
              <ChartColumnIcon />
              Poll
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
        <div className="relative min-w-0 flex-1">
          {suggestions.length > 0 && (
            <ul
              role="listbox"
              aria-label="Mention suggestions"
              className="absolute bottom-full left-0 z-40 mb-2 w-72 overflow-hidden rounded-md border bg-popover p-1 shadow-md"
            >
              {suggestions.map((s, i) => (
                <li
                  key={s.kind === "room" ? "@room" : s.member.userId}
                  role="option"
                  aria-selected={i === selected}
                  className={cn(
                    "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm",
                    i === selected && "bg-accent text-accent-foreground",
                  )}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    pick(s);
                  }}
                >
                  {s.kind === "room" ? (
                    <>
                      <span className="flex size-6 items-center justify-center rounded-full bg-primary text-xs text-primary-foreground">
                        @
                      </span>
                      <span className="font-medium">@room</span>
                      <span className="truncate text-xs text-muted-foreground">Notify everyone</span>
                    </>
                  ) : (
                    <>
                      <Avatar token={s.member.avatar} name={s.member.name} id={s.member.userId} size={24} />
                      <span className="truncate font-medium">{s.member.name}</span>
                      <span className="truncate text-xs text-muted-foreground">{s.member.userId}</span>
                    </>
                  )}
                </li>
              ))}
            </ul>
          )}
          <textarea
            ref={field}
            rows={1}
            value={text}
            placeholder={placeholder ?? `Message ${roomName}`}
            aria-label="Message"
            className="block max-h-48 min-h-11 w-full resize-none overflow-y-auto rounded-3xl border border-input bg-transparent py-2.5 pr-11 pl-4 text-sm outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/50"
            onChange={(e) => onTextChange(e.target.value, e.target.selectionStart)}
            onKeyDown={onKeyDown}
            onBlur={() => setTimeout(() => setMentionQuery(null), SUGGESTIONS_CLOSE_DELAY_MS)}
          />
          <Popover>
            <PopoverTrigger asChild>
              <Button
                variant="ghost"
                size="icon-sm"
                className="absolute right-2 bottom-2 rounded-full"
                aria-label="Emoji"
                title="Emoji"
              >
                <SmileIcon />
              </Button>
            </PopoverTrigger>
            <PopoverContent
              side="top"
              align="end"
              className="w-auto p-0"
              // The picker stays open for more picks while the text field takes the focus back.
              onFocusOutside={(e) => e.preventDefault()}
            >
              <EmojiPicker
                onPick={(emoji) => {
                  setText((t) => t + emoji);
                  focusField();
                }}
              />
            </PopoverContent>
          </Popover>
        </div>
        {text.trim() !== "" ? (
          <Button className="size-11 shrink-0 rounded-full" aria-label="Send" title="Send" onClick={send}>
            <SendHorizontalIcon className="size-5" />
          </Button>
        ) : (
          <VoiceRecorder viewId={viewId} replyTo={replyTarget?.eventId ?? null} onSent={() => setReplyTarget(null)} />
        )}
      </div>
      {!compact && <p className="mt-1.5 truncate px-1 text-[11px] text-muted-foreground">{COMPOSER_HINT}</p>}
      <AttachmentsDialog
        attachments={attachments}
        caption={caption}
        sending={sendingFiles}
        onCaption={setCaption}
        onRemove={removeAttachment}
        onAddMore={() => void pickFiles()}
        onSend={() => void sendFiles()}
        onDiscard={discardAttachments}
      />
      <PollDialog open={pollOpen} onClose={() => setPollOpen(false)} viewId={viewId} />
      <LocationDialog open={locationOpen} onClose={() => setLocationOpen(false)} viewId={viewId} roomId={roomId} />
    </footer>
  );
}
