import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { getSettings } from "../lib/settings";
import { applyTheme } from "../lib/theme";
import { AppRoot } from "./AppRoot";

/** Mounts the application into `container`. */
export function startPage(container: HTMLElement): Root {
  // The stored theme goes on before React draws anything, so a dark-theme user never sees the
  // light page first (the root's own effects run only after the first paint).
  applyTheme(getSettings());
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
  return root;
}
