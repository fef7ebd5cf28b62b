// The voice recorder's rules: the level of one tick, the waveform sent with the recording, the
// recording type, and the file record of a finished recording.

import type { FileSpec } from "../../lib/types";

export const LEVEL_TICK_MS = 100;
export const MIN_VOICE_MS = 700;
export const WAVEFORM_POINTS = 100;
export const RECORDING_TYPES = ["audio/ogg;codecs=opus", "audio/webm;codecs=opus"] as const;

/** The level of one tick from unsigned 8-bit time-domain samples (128 is silence), boosted and capped at 1. */
export function levelOf(samples: ArrayLike<number>): number {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i] - 128) / 128);
  return Math.min(1, peak * 1.6);
}

/** At most 100 values: short recordings as they are, longer ones by the loudest level of each stretch. */
export function reduceWaveform(levels: number[]): number[] {
  const n = levels.length;
  if (n <= WAVEFORM_POINTS) return [...levels];
  const out: number[] = [];
  for (let i = 0; i < WAVEFORM_POINTS; i++) {
    const from = Math.floor((i * n) / WAVEFORM_POINTS);
    const to = Math.max(from + 1, Math.floor(((i + 1) * n) / WAVEFORM_POINTS));
    let peak = 0;
    for (let j = from; j < to; j++) peak = Math.max(peak, levels[j]);
    out.push(peak);
  }
  return out;
}

/** The first opus type the recorder supports, or null to use its default. */
export function recordingType(isTypeSupported: (type: string) => boolean): string | null {
  return RECORDING_TYPES.find((t) => isTypeSupported(t)) ?? null;
}

/**
 * The file name's extension for the recorder's container type. The webview may record neither
 * ogg nor webm (it records MP4 audio with the system's plugins), and a name must not claim a
 * container the bytes are not in.
 */
function voiceExtension(containerType: string): string {
  if (containerType.includes("ogg")) return "ogg";
  if (containerType.includes("mp4")) return "m4a";
  return "webm";
}

/** The "send_files" record of a finished recording. */
export function voiceFileSpec(bytes: Uint8Array, recorderType: string, durationMs: number, levels: number[]): FileSpec {
  return {
    bytes: Array.from(bytes),
    name: `Voice message.${voiceExtension(recorderType)}`,
    mime: recorderType.split(";")[0].trim() || "audio/webm",
    durationMs: Math.round(durationMs),
    waveform: reduceWaveform(levels),
    voice: true,
  };
}
