import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { UpdateStore } from "../app/updates";

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.className = "";
  delete window.__veltoShell;
  UpdateStore.set(null);
});
