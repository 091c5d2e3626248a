// The Test view registers both listeners before it starts the one run of its showing, shows the
// run live, and moves on with the answer or shows the failure's text.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { TestResult } from '../bridge';
import { create_fake_bridge, type FakeBridge } from '../test/bridge.fake';
import { drawn } from '../test/recharts-stub';
import { deferred, MARKUP, peer, render_view, result, type Deferred } from '../test/util';
import Test from './Test';

vi.mock('recharts', () => import('../test/recharts-stub'));

const target = peer(1);

let fake: FakeBridge;
let run: Deferred<TestResult>;

beforeEach(() => {
  drawn.data = [];
  fake = create_fake_bridge();
  run = deferred<TestResult>();
  fake.handle('run_test', () => run.promise);
  fake.install();
});

const runs = () => fake.calls.filter((c) => c.cmd === 'run_test');
const text = (selector: string) => document.querySelector(selector)?.textContent;
const last_points = () => drawn.data[drawn.data.length - 1];

async function started() {
  await waitFor(() => expect(runs()).toHaveLength(1));
}

describe('Test view', () => {
  it('starts one run, and only once both registrations are in place', async () => {
    const release_phase = fake.hold_listen('test-phase');
    const release_progress = fake.hold_listen('test-progress');
    render_view('/test', <Test />, { peer: target, duration: 30 });
    await act(async () => {});
    expect(fake.trace.filter((s) => s.startsWith('listen '))).toEqual([
      'listen test-phase',
      'listen test-phase',
    ]);
    expect(runs()).toHaveLength(0);

    await act(async () => release_phase());
    expect(fake.trace).toContain('listen test-progress');
    expect(runs()).toHaveLength(0);

    await act(async () => release_progress());
    await started();
    expect(runs()).toEqual([
      {
        cmd: 'run_test',
        args: { targetIp: '10.0.0.1', targetPort: 15201, remoteName: 'host1', durationSecs: 30 },
      },
    ]);
    // The registrations of the discarded development-mode mount are gone again.
    expect(fake.listener_count('test-phase')).toBe(1);
    expect(fake.listener_count('test-progress')).toBe(1);
    await act(async () => {});
    expect(runs()).toHaveLength(1);
  });

  it('shows the phase, the live value in the view phase form, and every point', async () => {
    const { seen } = render_view('/test', <Test />, { peer: target, duration: 10 });
    await started();
    await screen.findByTestId('chart');
    expect(text('.test-target h2')).toBe('host1');
    expect(text('.test-target p')).toBe('10.0.0.1:15201');

    const view = () => [
      document.querySelector('.phase-pill')?.className,
      text('.phase-pill'),
      text('.speed-value'),
      text('.speed-unit'),
      text('.test-note'),
    ];
    const latency_view = ['phase-pill latency', '◎ Latency'];
    const latency_note = 'Measuring latency (20 pings)…';
    const speed_note = '10s upload + 10s download — please wait…';
    expect(view()).toEqual([...latency_view, '0.00', 'ms', latency_note]);
    expect(last_points()).toEqual([]);

    const steps: [() => void, (string | undefined)[]][] = [
      [() => fake.push('test-phase', 'latency'), [...latency_view, '0.00', 'ms', latency_note]],
      [
        () => fake.push('test-progress', { phase: 'latency', elapsed_ms: 3, current_mbps: 0.412 }),
        [...latency_view, '0.41', 'ms', latency_note],
      ],
      [
        () => fake.push('test-progress', { phase: 'latency', elapsed_ms: 40, current_mbps: 0.5 }),
        [...latency_view, '0.50', 'ms', latency_note],
      ],
      [
        () => fake.push('test-phase', 'upload'),
        ['phase-pill upload', '↑ Upload', '0.0', 'Mbps', speed_note],
      ],
      [
        () => fake.push('test-progress', { phase: 'upload', elapsed_ms: 150, current_mbps: 93.25 }),
        ['phase-pill upload', '↑ Upload', '93.3', 'Mbps', speed_note],
      ],
      [
        () => fake.push('test-progress', { phase: 'upload', elapsed_ms: 250, current_mbps: 94 }),
        ['phase-pill upload', '↑ Upload', '94.0', 'Mbps', speed_note],
      ],
      // A straggler of another phase is shown in the form of the view's phase.
      [
        () =>
          fake.push('test-progress', { phase: 'latency', elapsed_ms: 260, current_mbps: 0.125 }),
        ['phase-pill upload', '↑ Upload', '0.1', 'Mbps', speed_note],
      ],
      [
        () => fake.push('test-phase', 'download'),
        ['phase-pill download', '↓ Download', '0.0', 'Mbps', speed_note],
      ],
      [
        () =>
          fake.push('test-progress', { phase: 'download', elapsed_ms: 10000, current_mbps: 91.05 }),
        ['phase-pill download', '↓ Download', '91.0', 'Mbps', speed_note],
      ],
    ];
    for (const [step, expected] of steps) {
      act(step);
      expect(view()).toEqual(expected);
    }

    const points = [
      { time: 0, latency: 0.412 },
      { time: 0, latency: 0.5 },
      { time: 0.1, upload: 93.25 },
      { time: 0.3, upload: 94 },
      { time: 0.3, latency: 0.125 },
      { time: 10, download: 91.05 },
    ];
    expect(last_points()).toEqual(points);

    await act(async () => run.resolve(result()));
    expect(seen.current.pathname).toBe('/results');
    expect(seen.current.state).toEqual({ result: result(), chartData: points });
    expect(fake.listener_count('test-phase')).toBe(0);
    expect(fake.listener_count('test-progress')).toBe(0);
  });

  it.each([['Upload connect failed: Connection refused'], ['All pings timed out'], [MARKUP]])(
    'shows the failure text %s unchanged, and goes home from there',
    async (failure) => {
      const { seen } = render_view('/test', <Test />, { peer: target, duration: 10 });
      await started();
      await act(async () => run.reject(failure));
      expect(document.querySelector('.page.error-page h2')?.textContent).toBe('Test Failed');
      expect(text('.error-msg')).toBe(failure);
      expect(document.querySelector('img')).toBeNull();
      expect(document.querySelector('.speed-value')).toBeNull();
      expect(screen.queryByTestId('chart')).toBeNull();

      const back = screen.getByRole('button', { name: 'Back to Home' });
      expect(back).toHaveClass('btn', 'btn-primary');
      fireEvent.click(back);
      expect(seen.current.pathname).toBe('/');
      expect(runs()).toHaveLength(1);
    },
  );

  it('ignores the answer of a run it has left, and stops listening', async () => {
    const { seen, go } = render_view('/test', <Test />, { peer: target, duration: 10 });
    await started();
    // The user moves on to History while the run is still going; the router stays.
    act(() => go('/history'));
    expect(fake.listener_count('test-phase')).toBe(0);
    expect(fake.listener_count('test-progress')).toBe(0);
    await act(async () => run.resolve(result()));
    expect(seen.current.pathname).toBe('/history');
    expect(screen.getByTestId('elsewhere')).toHaveTextContent('/history');
    expect(seen.locations.map((l) => l.pathname)).toEqual(['/test', '/history']);
  });

  it('shows nothing of a failed run it has left', async () => {
    const { seen, go } = render_view('/test', <Test />, { peer: target, duration: 10 });
    await started();
    act(() => go('/history'));
    await act(async () => run.reject('Upload connect failed: Connection refused'));
    expect(seen.current.pathname).toBe('/history');
    expect(document.querySelector('.error-page')).toBeNull();
  });

  it.each([
    ['the first', 'test-phase'],
    ['the second', 'test-progress'],
  ] as const)(
    'removes %s listener when its registration completes after the view has gone, and starts no run',
    async (_which, held) => {
      const release = fake.hold_listen(held);
      const { go } = render_view('/test', <Test />, { peer: target, duration: 10 });
      await waitFor(() => expect(fake.trace).toContain(`listen ${held}`));
      act(() => go('/'));
      await act(async () => release());
      await waitFor(() => expect(fake.listener_count(held)).toBe(0));
      expect(fake.listener_count('test-phase')).toBe(0);
      expect(fake.listener_count('test-progress')).toBe(0);
      await act(async () => {});
      expect(runs()).toHaveLength(0);
    },
  );

  it('shows the peer name with its direction controls written out, isolated in its heading', async () => {
    render_view('/test', <Test />, { peer: peer(1, { name: 'evil\u202Egnp.exe' }), duration: 10 });
    await started();
    const name = document.querySelector('.test-target h2 bdi');
    expect(name?.textContent).toBe('evil\\u{202E}gnp.exe');
    expect(runs()[0].args).toMatchObject({ remoteName: 'evil\u202Egnp.exe' });
  });

  it.each([
    ['no state at all', undefined],
    ['a state without a peer', { duration: 10 }],
  ])('moves home once with %s, and starts nothing', async (_what, state) => {
    const { seen } = render_view('/test', <Test />, state);
    await waitFor(() => expect(seen.current.pathname).toBe('/'));
    expect(seen.locations.map((l) => l.pathname)).toEqual(['/test', '/']);
    expect(fake.trace).toEqual([]);
  });
});
