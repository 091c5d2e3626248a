// The Results view shows the entry's result with its formats, the chart only when there are
// points, and sends the user home when the entry has no result.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { drawn } from '../test/recharts-stub';
import { MARKUP, render_view, result } from '../test/util';
import Results from './Results';

vi.mock('recharts', () => import('../test/recharts-stub'));

beforeEach(() => {
  drawn.data = [];
});

const rows = () =>
  [...document.querySelectorAll('.detail-row')].map((row) =>
    [...row.children].map((c) => c.textContent),
  );

const points = [
  { time: 0, latency: 0.4 },
  { time: 0.1, upload: 93.25 },
  { time: 0.1, download: 90 },
];

describe('Results view', () => {
  it('shows the figures, the chart of the points and the detail rows', async () => {
    const r = result();
    render_view('/results', <Results />, { result: r, chartData: points });
    const cards = [...document.querySelectorAll('.metric-card')].map((card) => [
      card.className,
      card.querySelector('.metric-label')?.textContent,
      card.querySelector('.metric-num')?.className,
      card.querySelector('.metric-num')?.textContent,
      card.querySelector('.metric-unit-small')?.textContent,
    ]);
    expect(cards).toEqual([
      ['metric-card upload', '↑ Upload', 'metric-num upload', '941.3', 'Mbps'],
      ['metric-card download', '↓ Download', 'metric-num download', '938.1', 'Mbps'],
      ['metric-card latency', '◎ Latency (avg)', 'metric-num latency', '0.50', 'ms'],
    ]);
    expect(rows()).toEqual([
      ['Latency min / avg / max', '0.41 / 0.50 / 1.00 ms'],
      ['Jitter', '0.00 ms'],
      ['Peer', 'hostB'],
      ['IP Address', '10.0.0.2'],
      ['Duration', '10s'],
      ['Tested at', new Date(Date.UTC(2024, 4, 1, 10, 0, 0, 123)).toLocaleString()],
    ]);
    // 10:00 UTC is 15:30 in the tests' time zone (+05:30), whatever the locale's hour form.
    expect(rows()[5][1]).toMatch(/\b(15|3):30:00\b/);
    expect(document.querySelector('.chart-box')).not.toBeNull();
    // The chart's module arrives after the first drawing of the view.
    await waitFor(() => expect(drawn.data[drawn.data.length - 1]).toEqual(points));
  });

  it.each([
    ['empty', { chartData: [] }],
    ['missing', {}],
  ])('has no chart box when the points are %s', (_what, extra) => {
    render_view('/results', <Results />, { result: result(), ...extra });
    expect(document.querySelector('.chart-box')).toBeNull();
    expect(document.querySelectorAll('.metric-card')).toHaveLength(3);
    expect(rows()).toHaveLength(6);
    expect(screen.getByRole('button', { name: 'Test Again' })).toBeInTheDocument();
  });

  it('shows a missing number as a dash and a name as text', () => {
    render_view('/results', <Results />, {
      result: result({ remote_name: MARKUP, upload_mbps: null as unknown as number }),
    });
    expect(document.querySelector('.metric-num.upload')?.textContent).toBe('—');
    expect(rows()[2]).toEqual(['Peer', MARKUP]);
    expect(document.querySelector('img')).toBeNull();
  });

  it('shows the peer name with its direction controls written out, isolated in its cell', () => {
    render_view('/results', <Results />, { result: result({ remote_name: 'evil\u202Egnp.exe' }) });
    const cell = document.querySelectorAll('.detail-row')[2].lastElementChild;
    expect(cell?.querySelector('bdi')?.textContent).toBe('evil\\u{202E}gnp.exe');
  });

  it.each([
    ['Test Again', '/'],
    ['View History', '/history'],
  ])('%s moves to %s without state', (name, path) => {
    const { seen } = render_view('/results', <Results />, { result: result(), chartData: points });
    fireEvent.click(screen.getByRole('button', { name }));
    expect(seen.current.pathname).toBe(path);
    expect(seen.current.state).toBeNull();
  });

  it('moves home once when the entry holds no result', async () => {
    const { seen, container } = render_view('/results', <Results />, undefined);
    await waitFor(() => expect(seen.current.pathname).toBe('/'));
    expect(seen.locations.map((l) => l.pathname)).toEqual(['/results', '/']);
    expect(container.querySelector('.results-page')).toBeNull();
  });
});
