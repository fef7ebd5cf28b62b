import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Unit tests format dates; pin the zone so "today" and "yesterday" do not depend on the machine.
process.env.TZ = "Europe/Berlin";

const require = createRequire(import.meta.url);

// The emoji picker loads its English data from our own origin, never from the internet.
function emojibaseData(): Plugin {
  const files = ["data.json", "messages.json"];
  return {
    name: "velto-emojibase",
    apply: "build",
    generateBundle() {
      for (const file of files) {
        const source = readFileSync(require.resolve(`emojibase-data/en/${file}`));
        this.emitFile({ type: "asset", fileName: `emojibase/en/${file}`, source });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), emojibaseData()],
  build: {
    // Fonts must stay files: the page's policy serves fonts from our origin.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The shell serves exactly one module script and one style sheet.
    cssCodeSplit: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    env: { TZ: "Europe/Berlin" },
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**", "lint/**"],
    setupFiles: ["./test/setup.ts"],
  },
});
