// Fixed decimals round the exact double to nearest with halves up; missing numbers show a dash.
import { describe, expect, it } from 'vitest';
import { fixed, local_date, plain } from './format';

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
    expect(local_date('2024-05-01T10:00:00+00:00')).toBe(new Date(Date.UTC(2024, 4, 1, 10)).toLocaleString());
  });
});
