import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { VoiceRecorder } from "./VoiceRecorder";
import { levelOf, recordingType, reduceWaveform, voiceFileSpec } from "./voice";

// Dialogs and menus render slowly on a busy machine; a hung test still fails.
vi.setConfig({ testTimeout: 30_000 });
describe("waveform pooling", () => {
  const ramp = (n: number) => Array.from({ length: n }, (_, i) => i / n);
  it.each([
    [0, 0],
    [30, 30],
    [100, 100],
    [101, 100],
    [250, 100],
  ])("%i levels give %i values", (n, count) => {
    expect(reduceWaveform(ramp(n))).toHaveLength(count);
  });

  it("sends short recordings unchanged and takes the loudest level of each stretch of long ones", () => {
    expect(reduceWaveform([0.1, 0.5, 0.2])).toEqual([0.1, 0.5, 0.2]);
    // 250 levels: stretch i covers [floor(2.5 i), floor(2.5 (i+1))), so two or three levels each.
    const levels = Array.from({ length: 250 }, () => 0);
    levels[2] = 0.9; // stretch 0 is [0, 2), so this is the start of stretch 1 ([2, 5))
    levels[249] = 0.7; // the last stretch
    const out = reduceWaveform(levels);
    expect(out[0]).toBe(0);
    expect(out[1]).toBe(0.9);
    expect(out[2]).toBe(0);
    expect(out[99]).toBe(0.7);
    // 101 levels: every stretch holds at least one level, none is skipped or empty.
    const rising = Array.from({ length: 101 }, (_, i) => i);
    const pooled = reduceWaveform(rising);
    expect(pooled[0]).toBe(0);
    expect(pooled[99]).toBe(100);
    expect(pooled.every((v, i) => i === 0 || v >= pooled[i - 1])).toBe(true);
  });
});

describe("levels and recording type", () => {
  it.each([
    ["silence", [128, 128, 128], 0],
    ["bottom peak", [128, 0, 128], 1],
    ["top peak", [128, 255], 1],
    ["a quarter", [128, 160, 120], 0.4],
  ])("%s gives %d", (_, samples, level) => {
    expect(levelOf(samples)).toBeCloseTo(level, 6);
  });

  it.each([
    [["audio/ogg;codecs=opus", "audio/webm;codecs=opus"], "audio/ogg;codecs=opus"],
    [["audio/webm;codecs=opus"], "audio/webm;codecs=opus"],
    [[], null],
  ] as [string[], string | null][])("with %j supported records as %j", (supported, type) => {
    expect(recordingType((t) => supported.includes(t))).toBe(type);
  });

  it.each([
    ["audio/ogg;codecs=opus", "Voice message.ogg", "audio/ogg"],
    ["audio/webm;codecs=opus", "Voice message.webm", "audio/webm"],
    ["", "Voice message.webm", "audio/webm"],
    ["audio/mp4; codecs=mp4a.40.2", "Voice message.m4a", "audio/mp4"],
  ])("a %j recording is sent as %s of type %s", (type, name, mime) => {
    expect(voiceFileSpec(new Uint8Array([1, 2]), type, 1234, [0.5])).toEqual({
      bytes: [1, 2],
      name,
      mime,
      durationMs: 1234,
      waveform: [0.5],
      voice: true,
    });
  });
});

// --- The browser's capture pieces, as small stand-ins that behave like the webview's ---

let sample = 128;
let supported: string[] = [];
let denied: string | null = null;
const tracks: { stop: ReturnType<typeof vi.fn> }[] = [];
const contexts: { closed: boolean }[] = [];

class FakeRecorder {
  static isTypeSupported = (t: string) => supported.includes(t);
  state: "inactive" | "recording" = "inactive";
  mimeType: string;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(_stream: unknown, options?: { mimeType?: string; audioBitsPerSecond?: number }) {
    this.mimeType = options?.mimeType ?? "audio/webm";
    recorderOptions.push(options);
  }
  start(_slice: number) {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array([7, 8, 9])]) });
    this.onstop?.();
  }
}
const recorderOptions: unknown[] = [];

class FakeAudioContext {
  closed = false;
  constructor() {
    contexts.push(this);
  }
  createAnalyser() {
    return { fftSize: 0, getByteTimeDomainData: (a: Uint8Array) => a.fill(sample) };
  }
  createMediaStreamSource() {
    return { connect: () => {} };
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
}

let shell: FakeShell;
let toastError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  sample = 128;
  supported = ["audio/webm;codecs=opus"];
  denied = null;
  tracks.length = 0;
  contexts.length = 0;
  recorderOptions.length = 0;
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async (c: MediaStreamConstraints) => {
        if (denied) throw Object.assign(new Error(denied), { name: "NotAllowedError" });
        expect(c).toEqual({ audio: true, video: false });
        const track = { stop: vi.fn() };
        tracks.push(track);
        return { getTracks: () => [track] };
      },
    },
  });
  shell = installFakeShell().on("send_files", () => null);
  toastError = vi.spyOn(toast, "error").mockImplementation(() => 0);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function record(ms: number, end: "Send voice message" | "Discard", onSent = vi.fn()) {
  const view = render(<VoiceRecorder viewId="!r:hs" replyTo="$q" onSent={onSent} />);
  await act(async () => fireEvent.click(screen.getByLabelText("Record voice message")));
  await act(async () => vi.advanceTimersByTime(ms));
  await act(async () => fireEvent.click(screen.getByLabelText(end)));
  await act(async () => {});
  return { view, onSent };
}

describe("VoiceRecorder", () => {
  it("sends a three-second recording with its duration, about 30 levels and the reply", async () => {
    sample = 200;
    const { onSent } = await record(3000, "Send voice message");
    const files = shell.commands("send_files").map((c) => c.args);
    expect(files).toHaveLength(1);
    expect(files[0]).toMatchObject({ viewId: "!r:hs", caption: null, replyTo: "$q" });
    const spec = (files[0].files as Record<string, unknown>[])[0];
    expect(spec).toMatchObject({ bytes: [7, 8, 9], name: "Voice message.webm", mime: "audio/webm", durationMs: 3000, voice: true });
    expect(spec.waveform).toHaveLength(30);
    expect((spec.waveform as number[])[0]).toBeCloseTo(Math.min(1, (72 / 128) * 1.6), 6);
    expect(recorderOptions).toEqual([{ mimeType: "audio/webm;codecs=opus", audioBitsPerSecond: 32000 }]);
    expect(onSent).toHaveBeenCalledTimes(1);
    expect(tracks[0].stop).toHaveBeenCalled();
    expect(contexts[0].closed).toBe(true);
    expect(screen.getByLabelText("Record voice message")).toBeTruthy();
  });

  it("shows the meter with the 10 % floor for silence and the elapsed time while recording", async () => {
    render(<VoiceRecorder viewId="!r:hs" replyTo={null} onSent={() => {}} />);
    await act(async () => fireEvent.click(screen.getByLabelText("Record voice message")));
    await act(async () => vi.advanceTimersByTime(65_000));
    const bars = [...document.querySelectorAll<HTMLElement>("[data-slot=level-meter] span")];
    expect(bars).toHaveLength(28);
    expect(bars.every((b) => b.style.height === "10%")).toBe(true);
    expect(screen.getByText("1:05")).toBeTruthy();
  });

  it.each([
    ["a recording under 0.7 s", 600, "Send voice message"],
    ["a discarded recording", 5000, "Discard"],
  ] as const)("sends nothing for %s and releases the microphone", async (_, ms, end) => {
    const { onSent } = await record(ms, end);
    expect(shell.commands("send_files")).toEqual([]);
    expect(onSent).not.toHaveBeenCalled();
    expect(tracks[0].stop).toHaveBeenCalled();
  });

  it("asks for the microphone once when the button is pressed twice quickly", async () => {
    render(<VoiceRecorder viewId="!r:hs" replyTo={null} onSent={() => {}} />);
    const button = screen.getByLabelText("Record voice message");
    await act(async () => {
      fireEvent.click(button);
      fireEvent.click(button);
    });
    expect(tracks).toHaveLength(1);
    expect(recorderOptions).toHaveLength(1);
  });

  it("records with the default type when no opus type is supported", async () => {
    supported = [];
    await record(1000, "Send voice message");
    expect(recorderOptions).toEqual([undefined]);
    expect((shell.commands("send_files")[0].args.files as { name: string }[])[0].name).toBe("Voice message.webm");
  });

  it("reports a refused microphone and stays idle", async () => {
    denied = "Permission denied";
    render(<VoiceRecorder viewId="!r:hs" replyTo={null} onSent={() => {}} />);
    await act(async () => fireEvent.click(screen.getByLabelText("Record voice message")));
    expect(toastError).toHaveBeenCalledWith("Microphone unavailable: Permission denied");
    expect(screen.getByLabelText("Record voice message")).toBeTruthy();
  });

  it("reports a failed send; the recording is gone", async () => {
    shell.on("send_files", () => {
      throw "too large";
    });
    const { onSent } = await record(2000, "Send voice message");
    expect(toastError).toHaveBeenCalledWith("too large");
    expect(onSent).not.toHaveBeenCalled();
  });

  it("discards the recording and releases the microphone when it goes away mid-recording", async () => {
    const view = render(<VoiceRecorder viewId="!r:hs" replyTo={null} onSent={() => {}} />);
    await act(async () => fireEvent.click(screen.getByLabelText("Record voice message")));
    await act(async () => vi.advanceTimersByTime(3000));
    view.unmount();
    await act(async () => {});
    expect(tracks[0].stop).toHaveBeenCalled();
    expect(contexts[0].closed).toBe(true);
    expect(shell.commands("send_files")).toEqual([]);
  });
});
