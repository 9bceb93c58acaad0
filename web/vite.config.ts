import { defineConfig } from "vite";

// The daemon embeds dist/ and serves it from its own origin under a strict
// content security policy: every file is same-origin, scripts are content
// hashed under assets/ (served as immutable), and nothing is inlined.
// JSX compiles straight to Preact's runtime through esbuild; no Babel step.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    emptyOutDir: true,
    sourcemap: false,
    // The shell loads one script and one style sheet; a module preload
    // polyfill would only add bytes, as every supported browser has it.
    modulePreload: { polyfill: false },
  },
});
