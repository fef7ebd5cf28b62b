// Lint rules for the front end's TypeScript and React code (run from frontend/lint: npm run lint).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["**/node_modules/**", "**/dist/**", "lint/**"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser },
    },
    rules: {
      ...reactHooks.configs["recommended-latest"].rules,
      // A dependency list that is knowingly partial says so where it is written.
      "react-hooks/exhaustive-deps": "error",
      // Resetting a view's state when the room it shows changes is written as an effect here; it
      // costs one extra render, which is not worth restructuring the dialogs for.
      "react-hooks/set-state-in-effect": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
);
