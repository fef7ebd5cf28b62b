// A stand-in for the shell's page bridge: records every command, answers from handlers, and
// delivers events to the registered listeners.
import type { DragDropEvent, VeltoShell } from "../lib/shell";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeShell implements VeltoShell {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers = new Map<string, Handler>();
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** When set, listen() waits for this before registering (to test slow registration). */
  listenGate: Promise<void> | null = null;

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  listen = async (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    if (this.listenGate) await this.listenGate;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => set!.delete(entry);
  };

  convertFileSrc = (key: string, scheme: string) => `${scheme}://localhost/${encodeURIComponent(key)}`;

  onDragDrop = async (_handler: (e: DragDropEvent) => void) => () => {};

  emit(event: string, payload: unknown): void {
    for (const fn of this.listeners.get(event) ?? []) fn(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(name: string) {
    return this.calls.filter((c) => c.cmd === name);
  }
}

export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  window.__veltoShell = shell;
  return shell;
}
