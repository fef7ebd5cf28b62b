// An image or video over the whole window, with zoom for images and saving.

import { useEffect, useState } from "react";
import { DownloadIcon, MinusIcon, PlusIcon, XIcon } from "lucide-react";
import { media_url } from "../lib/backend";
import { Button } from "../ui/button";
import type { MediaViewerItem } from "./timeline/actions";
import { saveMedia } from "./timeline/SaveFileButton";

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 8;

export function clampZoom(z: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
}

export function MediaViewer({ item, onClose }: { item: MediaViewerItem; onClose: () => void }) {
  const [zoom, setZoom] = useState(1);
  const image = item.kind === "image";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();

  return (
    <div data-slot="media-viewer" className="fixed inset-0 z-[60] flex flex-col bg-black/90 text-white" onClick={onClose}>
      <div className="flex items-center gap-1 px-4 py-2" onClick={stop} data-slot="media-viewer-bar">
        <div className="min-w-0 flex-1 truncate text-sm">{item.name}</div>
        {image && (
          <>
            <Button variant="ghost" size="icon-sm" aria-label="Zoom out" onClick={() => setZoom((z) => clampZoom(z / 1.25))}>
              <MinusIcon />
            </Button>
            <span className="w-12 text-center text-xs tabular-nums" data-slot="zoom">
              {Math.round(zoom * 100)}%
            </span>
            <Button variant="ghost" size="icon-sm" aria-label="Zoom in" onClick={() => setZoom((z) => clampZoom(z * 1.25))}>
              <PlusIcon />
            </Button>
          </>
        )}
        <Button variant="ghost" size="icon-sm" aria-label="Save" onClick={() => void saveMedia(item.token, item.name)}>
          <DownloadIcon />
        </Button>
        <Button variant="ghost" size="icon-sm" aria-label="Close" onClick={onClose}>
          <XIcon />
        </Button>
      </div>
      <div
        className="flex min-h-0 flex-1 items-center justify-center overflow-hidden p-4"
        onWheel={(e) => {
          if (image) setZoom((z) => clampZoom(z * (e.deltaY < 0 ? 1.1 : 0.9)));
        }}
      >
        {image ? (
          <img
            src={media_url(item.token, null, item.mime)}
            alt={item.name}
            draggable={false}
            onClick={stop}
            className="max-h-full max-w-full object-contain transition-transform"
            style={{ transform: `scale(${zoom})` }}
          />
        ) : (
          <video src={media_url(item.token, null, item.mime || "video/mp4")} controls autoPlay onClick={stop} className="max-h-full max-w-full" />
        )}
      </div>
    </div>
  );
}
