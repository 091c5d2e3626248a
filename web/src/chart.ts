// What the speed chart draws, kept apart from the drawing so it can be checked without a layout.
import type { TestProgress } from './bridge';
import { fixed, plain, type MaybeNumber } from './format';

/** The chart's height in pixels; its placeholder holds the same while the chart's module loads. */
export const CHART_HEIGHT = 240;

/** One chart point: the time in seconds and one key named after the phase. */
export type ChartPoint = { time: number } & Partial<Record<TestProgress['phase'], number | null>>;

/** The point of one progress event: time cut to a tenth of a second and read back as a number. */
export function chart_point(p: TestProgress): ChartPoint {
  return { time: Number(fixed(p.elapsed_ms / 1000, 1)), [p.phase]: p.current_mbps };
}

/** What the tooltip library hands over for one slot. */
export interface TooltipItem {
  dataKey?: unknown;
  value?: unknown;
}

export interface TooltipText {
  title: string;
  lines: { key: string; text: string }[];
}

/**
 * The tooltip over one slot: its time and one line per chart line that has a value there. A slot
 * where no line has a value (a latency point) gets no tooltip at all.
 */
export function tooltip_text(
  label: unknown,
  items: readonly TooltipItem[] | undefined,
): TooltipText | null {
  const lines: TooltipText['lines'] = [];
  for (const item of items ?? []) {
    if (typeof item.value !== 'number') continue;
    lines.push({ key: String(item.dataKey), text: `${fixed(item.value as MaybeNumber, 1)} Mbps` });
  }
  if (lines.length === 0) return null;
  const title = typeof label === 'number' ? plain(label) : String(label);
  return { title: `${title}s`, lines };
}
