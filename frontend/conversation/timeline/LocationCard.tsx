// A shared position: its coordinates and a link to the map; a live share says when it ended.

import { MapPinIcon, RadioIcon } from "lucide-react";
import { formatClockTime } from "../../lib/format";
import { openUrl } from "../../lib/shell";
import { cn } from "../../lib/utils";
import { Button } from "../../ui/button";
import { liveEnded, mapUrl, parseGeo, type LocationBody } from "./location";

export function LocationCard({ body }: { body: LocationBody }) {
  const at = parseGeo(body.geo);
  const ended = liveEnded(body);
  return (
    <div data-slot="location" className="flex min-w-[200px] flex-col gap-1">
      <div className="flex items-center gap-1.5 font-semibold">
        {body.live ? (
          <>
            <RadioIcon className={cn("size-4 shrink-0", !ended && "animate-pulse text-green-500")} data-live={!ended} />
            {ended ? "Live location ended" : "Live location"}
          </>
        ) : (
          <>
            <MapPinIcon className="size-4 shrink-0" />
            {body.description || "Location"}
          </>
        )}
      </div>
      {at ? (
        <>
          <div className="font-mono text-xs">
            {at.lat.toFixed(5)}, {at.lon.toFixed(5)}
          </div>
          {body.updated !== null && <div className="text-xs opacity-70">Updated {formatClockTime(body.updated)}</div>}
          <Button variant="outline" size="xs" className="self-start text-foreground" onClick={() => openUrl(mapUrl(at.lat, at.lon)).catch(() => {})}>
            Open map
          </Button>
        </>
      ) : (
        <div className="text-xs opacity-70">Waiting for the first position…</div>
      )}
    </div>
  );
}
