import { defineConfig } from "vite";

// One HTML page, the main script and a chunk per screen loaded when first shown, one stylesheet, one
// logo: the native build embeds exactly what lands in dist/.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    // which chunk imports which: the end-to-end tests check from it that screens stay out of the main script
    manifest: true,
    rollupOptions: {
      output: {
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
    // A test that takes a few hundred milliseconds alone can take many seconds while the machine builds
    // beside it; the limits only catch a test that hangs, and cost nothing while the machine is idle.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
