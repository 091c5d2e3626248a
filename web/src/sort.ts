// The History table's order: a stable sort of the records by the values of one column.

/** What a column orders by: a record's text or number, null where the native side wrote none. */
export type SortValue = string | number | null | undefined;

/**
 * -1, 0 or 1. Numbers compare as numbers and texts by their UTF-16 code units (not by locale),
 * so "Zed" comes before "alpha" and "10.0.0.10" before "10.0.0.9". A missing number (the native
 * side writes a non-finite one as null) counts as the smallest value.
 */
export function compare_values(a: SortValue, b: SortValue): number {
  const a_missing = a === null || a === undefined;
  const b_missing = b === null || b === undefined;
  if (a_missing || b_missing) return a_missing === b_missing ? 0 : a_missing ? -1 : 1;
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

/**
 * The positions of the values (one per record, in the records' order) in display order. Equal
 * values keep their order in the records (newest first) in both directions, which negating the
 * result of one stable sort would not do.
 */
export function sorted_order(values: readonly SortValue[], ascending: boolean): number[] {
  const sign = ascending ? 1 : -1;
  const order = values.map((_, i) => i);
  order.sort((i, j) => sign * compare_values(values[i], values[j]) || i - j);
  return order;
}
