import { defineConfig } from "vite";

// The daemon embeds dist/ and serves it from its own origin under a strict
// content security policy: every file is same-origin, scripts are content
// hashed under assets/ (served as immutable), and nothing is inlined.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    emptyOutDir: true,
    sourcemap: false,
  },
});
