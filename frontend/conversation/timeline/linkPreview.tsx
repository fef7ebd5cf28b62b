// The card under a message that shows a web link's title and picture.

import { useEffect, useState } from "react";
import { BackendApi, media_url } from "../../lib/backend";
import { openUrl } from "../../lib/shell";
import type { LinkPreview } from "../../lib/types";

/** One request per address for the life of the page; a failure is kept as null. */
export const linkPreviewCache = new Map<string, Promise<LinkPreview | null>>();

export function previewOf(url: string): Promise<LinkPreview | null> {
  let p = linkPreviewCache.get(url);
  if (!p) {
    p = (BackendApi.linkPreview(url) as Promise<LinkPreview>).then(
      (r) => r,
      () => null,
    );
    linkPreviewCache.set(url, p);
  }
  return p;
}

export function LinkPreviewCard({ url }: { url: string }) {
  const [preview, setPreview] = useState<{ url: string; value: LinkPreview | null } | null>(null);
  useEffect(() => {
    let live = true;
    previewOf(url).then((value) => {
      if (live) setPreview({ url, value });
    });
    return () => {
      live = false;
    };
  }, [url]);
  const p = preview && preview.url === url ? preview.value : null;
  if (!p || (!p.title && !p.description)) return null;
  return (
    <button
      type="button"
      data-slot="link-preview"
      onClick={() => openUrl(url).catch(() => {})}
      className="mt-1 flex max-w-[320px] gap-2 overflow-hidden rounded-xl border bg-card p-2 text-left hover:bg-accent"
    >
      {p.image && <img src={media_url(p.image, 160)} alt="" loading="lazy" className="size-16 shrink-0 rounded-lg object-cover" />}
      <div className="min-w-0 text-xs">
        {p.site && <div className="truncate text-muted-foreground">{p.site}</div>}
        {p.title && <div className="line-clamp-2 font-semibold">{p.title}</div>}
        {p.description && <div className="line-clamp-2 text-muted-foreground">{p.description}</div>}
      </div>
    </button>
  );
}
