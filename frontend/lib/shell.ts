// The page's only contact with the webview shell. The shell injects `window.__veltoShell`
// before the page's own scripts run; everything else in the page goes through this module.

export type DragDropEvent = {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
};

export interface VeltoShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  convertFileSrc(key: string, scheme: string): string;
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __veltoShell?: VeltoShell;
  }
}

function bridge(): VeltoShell {
  const shell = window.__veltoShell;
  if (!shell) throw new Error("The application shell is not available");
  return shell;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function convertFileSrc(key: string, scheme: string): string {
  return bridge().convertFileSrc(key, scheme);
}

export function onDragDrop(handler: (e: DragDropEvent) => void): Promise<() => void> {
  try {
    return bridge().onDragDrop(handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

// --- The shell's own operations (plugin commands) ---

/** Opens a web or mail link with the system's default application. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export type FileFilter = { name: string; extensions: string[] };

/** Native open-file dialog: one path, a list of paths (multiple), or null when cancelled. */
export function openFileDialog(options: {
  multiple?: boolean;
  filters?: FileFilter[];
}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { multiple: options.multiple ?? false, filters: options.filters ?? [] });
}

/** Native save-file dialog: the chosen path, or null when cancelled. */
export function saveFileDialog(options: { defaultPath?: string }): Promise<string | null> {
  return invoke("plugin:dialog|save", { defaultPath: options.defaultPath ?? null });
}

/**
 * The native OK/Cancel box. True only when the user pressed OK; the caller acts only then.
 * The shell's replacement of window.confirm answers a promise; awaiting also copes with a
 * plain boolean.
 */
export async function confirmDialog(question: string): Promise<boolean> {
  const answer: unknown = await (window.confirm(question) as unknown);
  return answer === true;
}

/** The application's version, as the shell reports it. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
