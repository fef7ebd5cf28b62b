// The picture of an image, sticker or video message, sized by its aspect ratio.

import { media_url } from "../../lib/backend";
import { cn } from "../../lib/utils";

/** Width over height, or 4/3 when unknown, kept between tall and wide limits. */
export function thumbAspect(width: number | null, height: number | null): number {
  const ratio = width && height ? width / height : 4 / 3;
  return Math.min(2.2, Math.max(0.5, ratio));
}

/** The address of an inline picture: 720 px, except whole files for types that may be animated. */
export function thumbUrl(token: string, mime: string | null): string {
  const animated = mime === "image/gif" || mime === "image/webp";
  return media_url(token, animated ? null : 720, mime);
}

export function MediaThumb({
  media,
  thumb,
  width,
  height,
  name,
  sticker = false,
  mime,
  video = false,
}: {
  media: string;
  thumb: string | null;
  width: number | null;
  height: number | null;
  name: string;
  sticker?: boolean;
  mime: string | null;
  /** A video without poster: its first frame stands for it. */
  video?: boolean;
}) {
  const style = { aspectRatio: String(thumbAspect(width, height)) };
  const box = sticker
    ? "max-h-40 max-w-40 bg-transparent"
    : "max-h-80 w-[340px] max-w-full min-w-24 rounded-[14px] bg-muted object-cover";
  if (video)
    return <video muted preload="metadata" src={media_url(media, null, mime)} className={cn("block", box)} style={style} />;
  return (
    <img
      src={thumbUrl(thumb ?? media, mime)}
      alt={name}
      loading="lazy"
      className={cn("block", box, sticker && "object-contain")}
      style={style}
      draggable={false}
    />
  );
}
