// Number and date forms shared by the views. The native side writes a non-finite number as
// null, so every formatter takes null and shows a dash for it.

export const MISSING = '\u2014';

export type MaybeNumber = number | null | undefined;

function is_number(x: unknown): x is number {
  return typeof x === 'number' && Number.isFinite(x);
}

/**
 * Fixed-point form with exactly `digits` decimals: the nearest such value to the exact double,
 * an exact half going up. toFixed does exactly this but turns to exponent form from 1e21 up;
 * every double that large is a whole number, so its plain digits come from BigInt.
 */
export function fixed(x: MaybeNumber, digits: number): string {
  if (!is_number(x)) return MISSING;
  if (Math.abs(x) < 1e21) return x.toFixed(digits);
  const whole = BigInt(x).toString();
  return digits > 0 ? `${whole}.${'0'.repeat(digits)}` : whole;
}

/** Shortest form of a plain number: 10, not 10.0; 10.5. */
export function plain(x: MaybeNumber): string {
  return is_number(x) ? String(x) : MISSING;
}

// The fields that toLocaleString() shows by default; one formatter made with them writes the
// same text without building a new formatter for every one of thousands of rows.
let date_time: Intl.DateTimeFormat | undefined;

/**
 * Local date and time of an RFC 3339 text, in the web view's default locale form. The fraction
 * is cut to milliseconds first: not every engine reads the nine digits the native side may write.
 */
export function local_date(ts: string | null | undefined): string {
  if (typeof ts !== 'string') return MISSING;
  const ms = Date.parse(ts.replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(ms)) return ts;
  date_time ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return date_time.format(ms);
}

// Explicit direction marks, embeddings, overrides and isolates. Inside a name from the network they
// would reorder the text around them, so that "evil\u202Egnp.exe" reads as another name; they are
// shown as their code instead.
const DIRECTION_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** A peer's name as the page shows it: every character as it came, direction controls as \u{…}. */
export function visible_name(name: string): string {
  return name.replace(
    DIRECTION_CONTROLS,
    (c) => `\\u{${c.codePointAt(0)!.toString(16).toUpperCase()}}`,
  );
}
