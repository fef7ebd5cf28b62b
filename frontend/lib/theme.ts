import type { ClientSettings } from "./settings";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

/** Sets "dark" (and "black" for pure black) on the root element; returns whether it is dark. */
export function applyTheme(settings: Pick<ClientSettings, "theme" | "pureBlack">): boolean {
  const dark = settings.theme === "dark" || (settings.theme === "system" && systemPrefersDark());
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.classList.toggle("black", dark && settings.pureBlack === true);
  return dark;
}

export function isDarkTheme(): boolean {
  return document.documentElement.classList.contains("dark");
}

/** Calls back whenever the operating system's colour scheme changes. */
export function watchSystemTheme(onChange: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
