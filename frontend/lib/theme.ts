import { useSyncExternalStore } from "react";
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

function watchRootClasses(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  return () => observer.disconnect();
}

/**
 * Whether the page is dark, for what a component draws: it follows the root element's classes,
 * which change after a settings change has already redrawn the page (the root applies the theme in
 * an effect) and also when the system's scheme changes without any settings change.
 */
export function useDarkTheme(): boolean {
  return useSyncExternalStore(watchRootClasses, isDarkTheme);
}

/** Calls back whenever the operating system's colour scheme changes. */
export function watchSystemTheme(onChange: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
