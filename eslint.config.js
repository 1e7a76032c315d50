// Lint rules that catch faults, not taste: undefined names, unused values, unreachable code,
// loose equality, and any markup sink (the page builds every element without parsing markup,
// and runs under trusted types).

import js from "@eslint/js";
import globals from "globals";

const MARKUP_SINKS = ["innerHTML", "outerHTML", "insertAdjacentHTML", "srcdoc", "createContextualFragment"]
  .map((property) => ({ property, message: "Build elements with dom.js instead; no markup is ever parsed." }));

export default [
  { ignores: ["node_modules/**", "build/**", "build-*/**"] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    rules: {
      eqeqeq: ["error", "always", { null: "ignore" }],
      // File names and texts are cleaned of control characters on purpose.
      "no-control-regex": "off",
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", caughtErrors: "none" }],
      "no-restricted-properties": ["error", ...MARKUP_SINKS, { object: "document", property: "write" }],
      "no-implied-eval": "error",
      "no-new-func": "error",
    },
  },
  {
    files: ["public/**/*.js", "public/**/*.mjs"],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    // theme-boot runs as a classic script before the modules, to pick the theme before styles apply.
    files: ["public/modules/theme-boot.js"],
    languageOptions: { sourceType: "script" },
  },
  {
    // Tests and benchmarks run in node and hand functions to the browser pages they drive.
    files: ["tests/**/*.js", "tests/**/*.mjs", "bench/**/*.js", "bench/**/*.mjs", "scripts/**/*.js", "*.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
