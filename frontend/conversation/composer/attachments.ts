// Files waiting in the composer: what kind each is, and how picked, dropped and pasted files
// become the records sent with "send_files".

import type { FileSpec } from "../../lib/types";

export type AttachmentKind = "image" | "video" | "audio" | "file";

export type PendingAttachment = {
  spec: FileSpec;
  name: string;
  kind: AttachmentKind;
  /** Only for pasted images: a local object URL of the pasted data. */
  preview: string | null;
};

const EXTENSIONS: [AttachmentKind, string[]][] = [
  ["image", ["png", "jpg", "jpeg", "gif", "webp", "bmp"]],
  ["video", ["mp4", "webm", "mov", "mkv", "m4v"]],
  ["audio", ["mp3", "ogg", "oga", "opus", "m4a", "wav", "flac"]],
];

/** The first kind whose MIME prefix or file extension applies; "file" otherwise. */
export function attachmentKind(name: string, mime?: string | null): AttachmentKind {
  const dot = name.lastIndexOf(".");
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : null;
  for (const [kind, extensions] of EXTENSIONS) {
    if (mime?.startsWith(`${kind}/`)) return kind;
    if (ext !== null && extensions.includes(ext)) return kind;
  }
  return "file";
}

/**
 * A file named by a local path (the file dialog or a drop). On this system "\" may be part of a
 * file name, so only "/" separates the name from its folder.
 */
export function attachmentFromPath(path: string): PendingAttachment {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return { spec: { path, name }, name, kind: attachmentKind(name), preview: null };
}

/** The pixel size of an image, or null when it cannot be decoded. */
function imageSize(url: string): Promise<{ width: number; height: number } | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : null);
    img.onerror = () => resolve(null);
    img.src = url;
  });
}

async function fileBytes(file: Blob): Promise<number[]> {
  const buffer =
    typeof file.arrayBuffer === "function"
      ? await file.arrayBuffer()
      : await new Response(file).arrayBuffer();
  return Array.from(new Uint8Array(buffer));
}

/** A pasted file, sent by its bytes; `index` is its place among the clipboard's files. */
export async function attachmentFromBlob(file: File, index: number, now = Date.now()): Promise<PendingAttachment> {
  const name = file.name || `pasted-${now}-${index}.png`;
  const kind = attachmentKind(name, file.type);
  const spec: FileSpec = { bytes: await fileBytes(file), name };
  if (file.type) spec.mime = file.type;
  let preview: string | null = null;
  if (kind === "image") {
    preview = URL.createObjectURL(file);
    const size = await imageSize(preview);
    if (size) {
      spec.width = size.width;
      spec.height = size.height;
    }
  }
  return { spec, name, kind, preview };
}

export function releasePreviews(list: PendingAttachment[]): void {
  for (const a of list) if (a.preview) URL.revokeObjectURL(a.preview);
}
