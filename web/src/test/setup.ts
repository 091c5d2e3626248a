// Shared set-up of the page tests: DOM matchers, the page's texts, and a clean document after each test.
import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { start_i18n } from '../i18n';

start_i18n();

afterEach(() => {
  cleanup();
  delete window.__KORIMBEL__;
});
