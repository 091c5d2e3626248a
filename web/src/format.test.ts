// Fixed decimals round the exact double to nearest with halves up; missing numbers show a dash.
import { describe, expect, it } from 'vitest';
import { fixed, local_date, plain, visible_name } from './format';

describe('fixed', () => {
  it.each<[number | null, number, string]>([
    [0.25, 1, '0.3'], // an exact half goes up
    [0.15, 1, '0.1'], // the double lies just below 0.15
    [2.675, 2, '2.67'], // likewise just below
    [0.125, 2, '0.13'], // exact half
    [0.412, 2, '0.41'],
    [93.125, 2, '93.13'],
    [0, 2, '0.00'],
    [10, 1, '10.0'],
    [null, 1, '\u2014'],
    [1e21, 1, '1000000000000000000000.0'], // toFixed would write 1e+21
    [2 ** 80, 2, '1208925819614629174706176.00'],
  ])('%s with %i decimals is %s', (x, digits, text) => {
    expect(fixed(x, digits)).toBe(text);
  });
});

describe('plain', () => {
  it.each<[number | null, string]>([
    [10, '10'],
    [10.5, '10.5'],
    [0.1, '0.1'],
    [null, '\u2014'],
  ])('%s is %s', (x, text) => {
    expect(plain(x)).toBe(text);
  });
});

describe('local_date', () => {
  it('reads the nine-digit fraction the native side writes', () => {
    const expected = new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 123)).toLocaleString();
    expect(local_date('2024-05-01T10:00:00.123456789+00:00')).toBe(expected);
    expect(local_date('2024-05-01T10:00:00+00:00')).toBe(
      new Date(Date.UTC(2024, 4, 1, 10)).toLocaleString(),
    );
  });
});

describe('visible_name', () => {
  it.each([
    ['plain host name', 'DESKTOP-1A2B3C4.local', 'DESKTOP-1A2B3C4.local'],
    ['right-to-left override', 'evil\u202Egnp.exe', 'evil\\u{202E}gnp.exe'],
    [
      'every direction control',
      '\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069',
      '\\u{61C}\\u{200E}\\u{200F}\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{2066}\\u{2067}\\u{2068}\\u{2069}',
    ],
    // Right-to-left letters are text, not controls: they stay as they are.
    ['Hebrew and Chinese letters', 'שלום 测试', 'שלום 测试'],
    ['zero-width joiner kept', 'a\u200Db', 'a\u200Db'],
  ])('%s', (_case, name, shown) => {
    expect(visible_name(name)).toBe(shown);
  });
});
