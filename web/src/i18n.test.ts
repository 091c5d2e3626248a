// The language is taken from the first preferred language alone, and the texts are filled in
// without escaping and without leaving anything behind in the web view's storage.
import { describe, expect, it } from 'vitest';
import { choose_language, create_i18n, first_preferred, type PreferredLanguages } from './i18n';
import en from './locales/en';
import zh_CN from './locales/zh-CN';

describe('language choice', () => {
  it.each<[string, PreferredLanguages, 'en' | 'zh-CN']>([
    ['zh-CN', { languages: ['zh-CN'] }, 'zh-CN'],
    ['zh-cn, lower case', { languages: ['zh-cn'] }, 'zh-CN'],
    ['ZH-CN, upper case', { languages: ['ZH-CN'] }, 'zh-CN'],
    ['bare zh', { languages: ['zh'] }, 'en'],
    ['zh-TW', { languages: ['zh-TW'] }, 'en'],
    ['zh-Hans-CN, three parts', { languages: ['zh-Hans-CN'] }, 'en'],
    ['en-GB', { languages: ['en-GB'] }, 'en'],
    ['de-DE', { languages: ['de-DE'] }, 'en'],
    // A later entry never wins, even when the page holds it and not the first.
    ['de-DE before zh-CN', { languages: ['de-DE', 'zh-CN'] }, 'en'],
    ['zh-CN before en-US', { languages: ['zh-CN', 'en-US'] }, 'zh-CN'],
    ['an empty list', { languages: [] }, 'en'],
    ['nothing at all', {}, 'en'],
    ['only the legacy field', { language: 'zh-CN' }, 'zh-CN'],
    ['only the legacy user field', { userLanguage: 'ZH-cn' }, 'zh-CN'],
    ['a list over the legacy field', { languages: ['en-US'], language: 'zh-CN' }, 'en'],
  ])('%s', (_what, nav, expected) => {
    expect(choose_language(first_preferred(nav))).toBe(expected);
    // The same through the translation library, which must not pick a language of its own.
    const i18n = create_i18n(nav);
    expect(i18n.language).toBe(expected);
    expect(i18n.t('nav.home')).toBe(expected === 'en' ? 'Home' : '首页');
  });

  it('keeps nothing in the web view: no stored language, no cookie', () => {
    localStorage.clear();
    create_i18n({ languages: ['zh-CN'] });
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
    expect(document.cookie).toBe('');
  });
});

describe('texts', () => {
  const keys = (o: object, prefix = ''): string[] =>
    Object.entries(o).flatMap(([k, v]) =>
      typeof v === 'object' ? keys(v, `${prefix}${k}.`) : [`${prefix}${k}`],
    );

  it('has the same keys in both languages', () => {
    expect(keys(zh_CN)).toEqual(keys(en));
  });

  it.each([
    ['en', '10s upload + 10s download \u2014 please wait\u2026'],
    ['zh-CN', '上传 10 秒 + 下载 10 秒\uFF0C请稍候\u2026'],
  ])('fills the speed note in %s', (lng, text) => {
    expect(create_i18n({ languages: [lng] }).t('test.speed_note', { duration: 10 })).toBe(text);
  });

  it('inserts placeholder values as they are, without escaping', () => {
    const t = create_i18n({ languages: ['en'] }).t;
    expect(t('nav.server', { ip: '<b>&"x"' })).toBe('Server <b>&"x"');
    expect(t('history.title', { count: 1 })).toBe('History (1)');
    expect(t('history.title', { count: 0 })).toBe('History (0)');
  });
});
