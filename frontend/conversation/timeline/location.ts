// Reading a location message: the coordinates of its geo URI, whether a live share ended, the map link.

import type { MessageBody } from "../../lib/types";

export type LocationBody = Extract<MessageBody, { type: "location" }>;

/** The web map that "Open map" shows (configuration of this build). */
export const MAP_SITE_URL = "https://www.openstreetmap.org/";

const GEO = /geo:(-?\d+(?:\.\d+)?),(-?\d+(?:\.\d+)?)/;

export function parseGeo(geo: string): { lat: number; lon: number } | null {
  const m = GEO.exec(geo);
  return m ? { lat: Number(m[1]), lon: Number(m[2]) } : null;
}

export function liveEnded(body: LocationBody, now: number = Date.now()): boolean {
  return body.live && body.until !== null && now > body.until;
}

export function mapUrl(lat: number, lon: number): string {
  const url = new URL(MAP_SITE_URL);
  url.searchParams.set("mlat", String(lat));
  url.searchParams.set("mlon", String(lon));
  url.hash = `map=16/${lat}/${lon}`;
  return url.toString();
}
