// The frame: routes over the page's address, the state riding on history entries, and the
// navigation bar with its server badge.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import App from './App';
import type { TestResult } from './bridge';
import { create_fake_bridge, type FakeBridge } from './test/bridge.fake';
import { deferred, peer, result } from './test/util';

vi.mock('recharts', () => import('./test/recharts-stub'));

let fake: FakeBridge;

beforeEach(() => {
  window.history.replaceState(null, '', '/');
  fake = create_fake_bridge();
  fake.handle('get_local_ip', () => '10.0.0.5');
  fake.handle('get_peers', () => [peer(2)]);
  fake.handle('get_history', () => [result()]);
  fake.install();
});

/** Starts the page at `path`, or on the current entry as a reload does. */
function show(path?: string) {
  if (path !== undefined) window.history.replaceState(null, '', path);
  return render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

const active_links = () =>
  [...document.querySelectorAll('.navbar-link.active')].map((a) => a.textContent);
const invoked = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe('routes', () => {
  it.each([
    ['/nowhere/at/all'],
    // Only the four paths letter for letter: no other case, no trailing slash.
    ['/HISTORY'],
    ['/History'],
    ['/history/'],
    ['/test/'],
    ['/results/'],
    ['/Results'],
    ['/Test'],
    ['/history//'],
    ['/%68istory'],
  ])('replaces %s by "/" without a new history entry', async (path) => {
    const entries = window.history.length;
    const pushed = vi.spyOn(window.history, 'pushState');
    show(path);
    await waitFor(() => expect(window.location.pathname).toBe('/'));
    expect(window.history.length).toBe(entries);
    expect(pushed).not.toHaveBeenCalled();
    pushed.mockRestore();
    expect(screen.getByRole('heading', { name: 'Discovered Peers' })).toBeInTheDocument();
    expect(active_links()).toEqual(['Home']);
    expect(invoked('get_history')).toHaveLength(0);
    expect(invoked('run_test')).toHaveLength(0);
  });

  it.each([
    ['/', ['Home']],
    ['/history', ['History']],
  ])('marks the link of %s active', async (path, active) => {
    show(path);
    await act(async () => {});
    expect(active_links()).toEqual(active);
    expect([...document.querySelectorAll('.navbar-links a')].map((a) => a.className)).toEqual(
      ['Home', 'History'].map((name) =>
        active.includes(name) ? 'navbar-link active' : 'navbar-link',
      ),
    );
  });

  it('carries the state on the entries through a test, a reload and going back', async () => {
    const runs: ReturnType<typeof deferred<TestResult>>[] = [];
    fake.handle('run_test', () => {
      const run = deferred<TestResult>();
      runs.push(run);
      return run.promise;
    });
    const first = show('/');
    await waitFor(() => expect(screen.getByText('host2')).toBeInTheDocument());
    const pushed = vi.spyOn(window.history, 'pushState');
    fireEvent.click(screen.getByRole('button', { name: '5s' }));
    fireEvent.click(screen.getByRole('button', { name: 'Start Test' }));
    expect(window.location.pathname).toBe('/test');
    expect(pushed).toHaveBeenCalledTimes(1);
    expect(active_links()).toEqual([]);
    await waitFor(() => expect(runs).toHaveLength(1));

    await act(async () => runs[0].resolve(result({ remote_name: 'host2', upload_mbps: 12.25 })));
    expect(window.location.pathname).toBe('/results');
    expect(pushed).toHaveBeenCalledTimes(2);
    pushed.mockRestore();
    expect(document.querySelector('.metric-num.upload')?.textContent).toBe('12.3');

    // A reload starts the page anew on the same entry, with its state.
    first.unmount();
    show();
    expect(document.querySelector('.metric-num.upload')?.textContent).toBe('12.3');
    expect(active_links()).toEqual([]);

    // Back on the Test view's entry: a new test with the same peer and length.
    act(() => window.history.back());
    await waitFor(() => expect(window.location.pathname).toBe('/test'));
    await waitFor(() => expect(runs).toHaveLength(2));
    const args = { targetIp: '10.0.0.2', targetPort: 15201, remoteName: 'host2', durationSecs: 5 };
    expect(invoked('run_test').map((c) => c.args)).toEqual([args, args]);
  });

  it('pushes an entry for every move of the bar', async () => {
    show('/history');
    await act(async () => {});
    const pushed = vi.spyOn(window.history, 'pushState');
    fireEvent.click(screen.getByText('⚡ Korimbel'));
    expect(window.location.pathname).toBe('/');
    fireEvent.click(screen.getByRole('link', { name: 'History' }));
    expect(window.location.pathname).toBe('/history');
    await act(async () => {});
    expect(pushed.mock.calls.map((c) => c[2])).toEqual(['/', '/history']);
    pushed.mockRestore();
  });
});

describe('server badge', () => {
  it('asks once for the life of the page and keeps the answer', async () => {
    show('/');
    await waitFor(() => expect(document.querySelector('.server-badge')).not.toBeNull());
    const badge = document.querySelector('.server-badge')!;
    expect(badge.textContent).toBe('Server 10.0.0.5');
    expect(badge.firstElementChild).toHaveClass('dot');
    fireEvent.click(screen.getByRole('link', { name: 'History' }));
    fireEvent.click(screen.getByRole('link', { name: 'Home' }));
    await act(async () => {});
    expect(invoked('get_local_ip')).toHaveLength(1);
    expect(document.querySelector('.server-badge')?.textContent).toBe('Server 10.0.0.5');
  });

  it.each([
    ['answers an empty text', () => '', false],
    ['fails', () => Promise.reject('no address'), true],
  ])('is not shown when the address query %s', async (_what, answer, logs) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.handle('get_local_ip', answer as () => string);
    show('/');
    await waitFor(() => expect(invoked('get_local_ip')).toHaveLength(1));
    await act(async () => {});
    expect(document.querySelector('.server-badge')).toBeNull();
    expect(screen.getByText('⚡ Korimbel')).toBeInTheDocument();
    expect(logged.mock.calls.some((c) => c[0] === 'no address')).toBe(logs);
    logged.mockRestore();
  });
});
