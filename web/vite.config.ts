// Build and test configuration of the page. The program embeds exactly what the build writes:
// the document, the entry script, the chart's script (loaded when a view first shows a chart) and
// one style sheet.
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
    // The two scripts hold every library between them; their size is watched by the benchmark.
    chunkSizeWarningLimit: 1000,
    // Nothing more may land beside those files: no inlined-asset splits.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    // Dates are shown in local time: under UTC a formatter that ignores the time zone would pass.
    env: { TZ: 'Asia/Kolkata' },
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
