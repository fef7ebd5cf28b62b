// A recorded voice message: play/pause, its waveform as progress, seeking by a click.

import { useMemo, useRef, useState, type MouseEvent } from "react";
import { PauseIcon, PlayIcon } from "lucide-react";
import { media_url } from "../../lib/backend";
import { formatDuration } from "../../lib/format";
import type { MessageBody } from "../../lib/types";
import { VOICE_BARS, voiceBars } from "./voice";

type AudioBody = Extract<MessageBody, { type: "audio" }>;

export function VoicePlayer({ body }: { body: AudioBody }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [moved, setMoved] = useState(false);
  const bars = useMemo(() => voiceBars(body.waveform), [body.waveform]);
  const d = (body.duration ?? 0) / 1000;
  const p = d > 0 ? position / d : 0;

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) void a.play().catch(() => {});
    else a.pause();
  };

  const seek = (e: MouseEvent<HTMLDivElement>) => {
    const a = audio.current;
    if (!a || d === 0) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const x = Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
    a.currentTime = x * d;
    setPosition(x * d);
    setMoved(true);
    if (a.paused) void a.play().catch(() => {});
  };

  return (
    <div data-slot="voice" className="flex items-center gap-2">
      <button
        type="button"
        aria-label={playing ? "Pause" : "Play"}
        onClick={toggle}
        className="flex size-9 shrink-0 items-center justify-center rounded-full bg-foreground/10"
      >
        {playing ? <PauseIcon className="size-4" /> : <PlayIcon className="size-4" />}
      </button>
      <div className="flex h-8 w-48 cursor-pointer items-center gap-[2px]" onClick={seek} data-slot="voice-bars">
        {bars.map((v, i) => (
          <div
            key={i}
            className="flex-1 rounded-full bg-current"
            style={{ height: `${Math.max(12, v * 100)}%`, opacity: i / VOICE_BARS <= p ? 1 : 0.35 }}
          />
        ))}
      </div>
      <span className="text-xs tabular-nums opacity-80">{formatDuration((playing || moved ? position : d) * 1000)}</span>
      <audio
        ref={audio}
        preload="none"
        src={media_url(body.media, null, body.mime || "audio/ogg")}
        onPlay={() => {
          setPlaying(true);
          setMoved(true);
        }}
        onPause={() => setPlaying(false)}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onEnded={(e) => {
          setPlaying(false);
          e.currentTarget.currentTime = 0;
          setPosition(0);
          setMoved(false);
        }}
      />
    </div>
  );
}
