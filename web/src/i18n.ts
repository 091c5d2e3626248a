// The page's texts: both resource sets, and the language chosen once at start from the first
// preferred language of the web view. Nothing is remembered between runs.
import i18next, { type i18n as I18n } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import en from './locales/en';
import zh_CN from './locales/zh-CN';

export type Language = 'en' | 'zh-CN';

const HELD: readonly Language[] = ['en', 'zh-CN'];

/** The part of the navigator that says which languages the user prefers. */
export interface PreferredLanguages {
  languages?: readonly string[];
  language?: string;
  userLanguage?: string;
}

/**
 * The first preferred language, or undefined when there is none. Only the first counts: a later
 * entry that the page happens to hold must not win over a first one that it does not.
 */
export function first_preferred(nav: PreferredLanguages | undefined): string | undefined {
  if (!nav) return undefined;
  if (nav.languages && nav.languages.length > 0) return nav.languages[0] || undefined;
  return nav.userLanguage || nav.language || undefined;
}

/** Canonical letter case: language lower, a four-letter script title case, the region upper. */
export function canonical_code(code: string): string {
  const parts = code.split('-');
  return parts
    .map((part, i) => {
      if (i === 0) return part.toLowerCase();
      if (part.length === 4) return part.charAt(0).toUpperCase() + part.slice(1).toLowerCase();
      return part.toUpperCase();
    })
    .join('-');
}

/**
 * Resolves a code along itself, its language-and-script form, its bare language and last English,
 * taking the first form the page holds texts for.
 */
export function choose_language(code: string | undefined): Language {
  if (!code) return 'en';
  const full = canonical_code(code);
  const parts = full.split('-');
  const forms = [full];
  if (parts.length === 3) forms.push(`${parts[0]}-${parts[1]}`);
  forms.push(parts[0]);
  for (const form of forms) {
    const held = HELD.find((lng) => lng === form);
    if (held) return held;
  }
  return 'en';
}

const resources = {
  en: { translation: en },
  'zh-CN': { translation: zh_CN },
};

/** Builds a ready instance for the given navigator, without binding it to React. */
export function create_i18n(nav: PreferredLanguages | undefined, bind_react = false): I18n {
  const instance = i18next.createInstance();
  const detector = new LanguageDetector();
  detector.addDetector({
    name: 'firstPreferred',
    lookup: () => choose_language(first_preferred(nav)),
  });
  instance.use(detector);
  if (bind_react) instance.use(initReactI18next);
  void instance.init({
    resources,
    fallbackLng: 'en',
    detection: { order: ['firstPreferred'], caches: [] },
    interpolation: { escapeValue: false },
    initAsync: false,
    react: { useSuspense: false },
    showSupportNotice: false,
  });
  return instance;
}

let page_instance: I18n | undefined;

/** The page's own instance, made on first use and shared by every view. */
export function start_i18n(): I18n {
  if (!page_instance) {
    page_instance = create_i18n(typeof navigator === 'undefined' ? undefined : navigator, true);
  }
  return page_instance;
}
