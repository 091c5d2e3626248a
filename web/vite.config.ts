// Build and test configuration of the page. The program embeds exactly what the build writes,
// so the output is kept to the document, one script and one style sheet.
/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  base: '/',
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: process.env.KORIMBEL_WEB_OUT || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // The one bundle is meant to hold every library; its size is watched by the benchmark.
    chunkSizeWarningLimit: 1000,
    // Nothing may land beside the three files: no inlined-asset splits, no extra chunks.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test-setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
