// Records a voice message from the microphone with a live level meter and sends it as a voice file.

import { useEffect, useRef, useState } from "react";
import { MicIcon, SquareIcon, Trash2Icon } from "lucide-react";
import { toast } from "sonner";
import { BackendApi, errorText } from "../../lib/backend";
import { formatDuration } from "../../lib/format";
import { Button } from "../../ui/button";
import { LEVEL_TICK_MS, MIN_VOICE_MS, levelOf, recordingType, voiceFileSpec } from "./voice";

type Props = {
  viewId: string;
  replyTo: string | null;
  onSent: () => void;
};

/** `elapsed` is taken at the latest level tick, which redraws the pill. */
type Recording = { start: number; levels: number[]; elapsed: number };

/** What exists only while recording; released as a whole when the recorder stops. */
type Session = {
  recorder: MediaRecorder;
  chunks: Blob[];
  stream: MediaStream;
  audio: AudioContext;
  timer: ReturnType<typeof setInterval>;
  cancelled: boolean;
};

const METER_BARS = 28;

export function VoiceRecorder({ viewId, replyTo, onSent }: Props) {
  const [recording, setRecording] = useState<Recording | null>(null);
  const session = useRef<Session | null>(null);
  // Set while the microphone is being asked for, so a second press starts nothing.
  const starting = useRef(false);
  const onSentRef = useRef(onSent);
  useEffect(() => {
    onSentRef.current = onSent;
  }, [onSent]);

  // A recorder that goes away (text was typed, the conversation closed) discards its recording and
  // releases the microphone.
  useEffect(
    () => () => {
      const s = session.current;
      if (!s) return;
      s.cancelled = true;
      if (s.recorder.state !== "inactive") s.recorder.stop();
      else release(s);
    },
    [],
  );

  async function begin() {
    if (session.current || starting.current) return;
    starting.current = true;
    let stream: MediaStream | null = null;
    let audio: AudioContext | null = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      const type = recordingType((t) => MediaRecorder.isTypeSupported(t));
      const recorder = type
        ? new MediaRecorder(stream, { mimeType: type, audioBitsPerSecond: 32000 })
        : new MediaRecorder(stream);
      audio = new AudioContext();
      const analyser = audio.createAnalyser();
      analyser.fftSize = 512;
      audio.createMediaStreamSource(stream).connect(analyser);
      const samples = new Uint8Array(512);

      // What the recording is sent with is fixed when it starts.
      const target = { viewId, replyTo };
      const start = Date.now();
      const levels: number[] = [];
      const s: Session = {
        recorder,
        chunks: [],
        stream,
        audio,
        cancelled: false,
        timer: setInterval(() => {
          analyser.getByteTimeDomainData(samples);
          levels.push(levelOf(samples));
          setRecording({ start, levels: [...levels], elapsed: Date.now() - start });
        }, LEVEL_TICK_MS),
      };
      recorder.ondataavailable = (e) => {
        if (e.data && e.data.size > 0) s.chunks.push(e.data);
      };
      recorder.onstop = () => {
        const duration = Date.now() - start;
        release(s);
        if (session.current === s) session.current = null;
        setRecording(null);
        if (s.cancelled || duration < MIN_VOICE_MS) return;
        const containerType = recorder.mimeType || type || "";
        const blob = new Blob(s.chunks, { type: containerType });
        void blob.arrayBuffer().then((buffer) => {
          const spec = voiceFileSpec(new Uint8Array(buffer), containerType, duration, levels);
          BackendApi.sendFiles(target.viewId, [spec], null, target.replyTo).then(
            () => onSentRef.current(),
            (e) => {
              toast.error(errorText(e));
            },
          );
        });
      };
      session.current = s;
      setRecording({ start, levels: [], elapsed: 0 });
      recorder.start(250);
    } catch (e) {
      const s = session.current;
      if (s) {
        release(s);
        session.current = null;
      } else {
        stream?.getTracks().forEach((t) => t.stop());
        void audio?.close().catch(() => {});
      }
      setRecording(null);
      toast.error(`Microphone unavailable: ${errorText(e)}`);
    } finally {
      starting.current = false;
    }
  }

  function finish(cancel: boolean) {
    const s = session.current;
    if (!s) return;
    if (cancel) s.cancelled = true;
    if (s.recorder.state !== "inactive") s.recorder.stop();
  }

  if (!recording) {
    return (
      <Button
        variant="secondary"
        className="size-11 shrink-0 rounded-full"
        aria-label="Record voice message"
        title="Record voice message"
        onClick={() => void begin()}
      >
        <MicIcon className="size-5" />
      </Button>
    );
  }

  const bars = recording.levels.slice(-METER_BARS);
  return (
    <div className="flex h-11 shrink-0 items-center gap-2 rounded-full bg-secondary pr-1 pl-3" data-slot="voice-recording">
      <span className="size-2.5 animate-pulse rounded-full bg-red-500" />
      <div className="flex h-6 w-28 items-center gap-px" data-slot="level-meter">
        {bars.map((level, i) => (
          <span
            key={i}
            className="flex-1 rounded-full bg-foreground/70"
            style={{ height: `${Math.max(10, level * 100)}%` }}
          />
        ))}
      </div>
      <span className="w-10 text-xs tabular-nums">
        {formatDuration(Math.floor(recording.elapsed / 1000) * 1000)}
      </span>
      <Button variant="ghost" size="icon" className="rounded-full" aria-label="Discard" title="Discard" onClick={() => finish(true)}>
        <Trash2Icon />
      </Button>
      <Button
        size="icon"
        className="rounded-full"
        aria-label="Send voice message"
        title="Send voice message"
        onClick={() => finish(false)}
      >
        <SquareIcon className="fill-current" />
      </Button>
    </div>
  );
}

function release(s: Session) {
  clearInterval(s.timer);
  s.stream.getTracks().forEach((t) => t.stop());
  void s.audio.close().catch(() => {});
}
