// The bars of a voice message.

export const VOICE_BARS = 48;

/** 48 bar heights from 0 to 1: the waveform sampled and scaled to its peak, or a calm default. */
export function voiceBars(waveform: readonly number[]): number[] {
  if (waveform.length === 0) return Array.from({ length: VOICE_BARS }, (_, i) => 0.3 + 0.25 * Math.abs(Math.sin(1.7 * i)));
  const peak = Math.max(0.01, ...waveform);
  return Array.from({ length: VOICE_BARS }, (_, i) => waveform[Math.floor((i * waveform.length) / VOICE_BARS)] / peak);
}
