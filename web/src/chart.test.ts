// Chart points and the tooltip's content, without drawing.
import { describe, expect, it } from 'vitest';
import { chart_point, tooltip_text } from './chart';

describe('chart_point', () => {
  it.each([
    [150, 0.1],
    [250, 0.3],
    [10000, 10],
    [10049, 10],
    [10050, 10.1],
  ])('elapsed %i ms is at %s s', (elapsed_ms, time) => {
    expect(chart_point({ phase: 'upload', elapsed_ms, current_mbps: 1 }).time).toBe(time);
  });

  it('holds exactly the time and one key named after the phase', () => {
    expect(chart_point({ phase: 'download', elapsed_ms: 1200, current_mbps: 93.4 })).toEqual({
      time: 1.2,
      download: 93.4,
    });
    expect(chart_point({ phase: 'latency', elapsed_ms: 3, current_mbps: 0.41 })).toEqual({
      time: 0,
      latency: 0.41,
    });
  });
});

describe('tooltip_text', () => {
  it('shows nothing over a slot where no line has a value', () => {
    expect(
      tooltip_text(0, [
        { dataKey: 'upload', value: undefined },
        { dataKey: 'download', value: null },
      ]),
    ).toBeNull();
    expect(tooltip_text(0, [])).toBeNull();
    expect(tooltip_text(0, undefined)).toBeNull();
  });

  it('gives the time and one line per line with a value', () => {
    expect(
      tooltip_text(10, [
        { dataKey: 'upload', value: 93.25 },
        { dataKey: 'download', value: undefined },
      ]),
    ).toEqual({ title: '10s', lines: [{ key: 'upload', text: '93.3 Mbps' }] });
  });
});
