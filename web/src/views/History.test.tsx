// The History view: the table and its sort, CSV export through a temporary address, and both
// answers to Clear All.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TestResult } from '../bridge';
import { create_fake_bridge, type FakeBridge } from '../test/bridge.fake';
import { MARKUP, render_view, result } from '../test/util';
import History from './History';

// Newest first, as the native listing gives them.
const records: TestResult[] = [
  result({ id: 'a', timestamp: '2024-05-03T09:00:00+00:00', remote_name: 'alpha', remote_ip: '10.0.0.9', upload_mbps: 50, download_mbps: 80.25 }),
  result({ id: 'b', timestamp: '2024-05-02T09:00:00+00:00', remote_name: 'Zed', remote_ip: '10.0.0.10', upload_mbps: 70 }),
  result({ id: 'c', timestamp: '2024-05-01T09:00:00+00:00', remote_name: 'beta', remote_ip: '10.0.0.1', upload_mbps: 50 }),
];

let fake: FakeBridge;

beforeEach(() => {
  fake = create_fake_bridge();
  fake.handle('get_history', () => records);
  fake.install();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const headers = () => [...document.querySelectorAll('th')].map((th) => th.textContent);
const names = () => [...document.querySelectorAll('tbody tr')].map((tr) => tr.children[1].textContent);
const header = (title: string) => [...document.querySelectorAll('th')].find((th) => th.textContent?.startsWith(title))!;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function shown() {
  const view = render_view('/history', <History />);
  await waitFor(() => expect(document.querySelectorAll('tbody tr')).toHaveLength(records.length));
  return view;
}

function read_text(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

describe('History table', () => {
  it('shows every record newest first with its cells', async () => {
    await shown();
    expect(screen.getByRole('heading').textContent).toBe('History (3)');
    expect(headers()).toEqual(['Date ▼', 'Peer', 'IP', 'Upload', 'Download', 'Latency', 'Duration']);
    const first = document.querySelector('tbody tr')!;
    expect([...first.children].map((c) => c.textContent)).toEqual([
      new Date(Date.UTC(2024, 4, 3, 9)).toLocaleString(),
      'alpha',
      '10.0.0.9',
      '50.0 Mbps',
      '80.3 Mbps',
      '0.50 ms',
      '10s × 2',
    ]);
    expect(first.querySelector('.val-upload')?.textContent).toBe('50.0');
    expect(first.querySelector('.val-download')?.textContent).toBe('80.3');
    expect(first.children[2]).toHaveClass('mono');
    expect(first.children[5]).toHaveClass('mono');
    expect(button('Export CSV')).toBeEnabled();
    expect(button('Clear All')).toBeEnabled();
  });

  it('sorts by the clicked column, flipping on a second click', async () => {
    await shown();
    const clicks: [string, string[], string[]][] = [
      ['Date', ['beta', 'Zed', 'alpha'], ['Date ▲', 'Peer', 'IP', 'Upload', 'Download', 'Latency', 'Duration']],
      // Equal uploads (alpha, beta) keep newest first in both directions.
      ['Upload', ['Zed', 'alpha', 'beta'], ['Date', 'Peer', 'IP', 'Upload ▼', 'Download', 'Latency', 'Duration']],
      ['Upload', ['alpha', 'beta', 'Zed'], ['Date', 'Peer', 'IP', 'Upload ▲', 'Download', 'Latency', 'Duration']],
      ['Peer', ['beta', 'alpha', 'Zed'], ['Date', 'Peer ▼', 'IP', 'Upload', 'Download', 'Latency', 'Duration']],
      ['Peer', ['Zed', 'alpha', 'beta'], ['Date', 'Peer ▲', 'IP', 'Upload', 'Download', 'Latency', 'Duration']],
      ['IP', ['alpha', 'Zed', 'beta'], ['Date', 'Peer', 'IP ▼', 'Upload', 'Download', 'Latency', 'Duration']],
      ['IP', ['beta', 'Zed', 'alpha'], ['Date', 'Peer', 'IP ▲', 'Upload', 'Download', 'Latency', 'Duration']],
    ];
    for (const [column, order, marks] of clicks) {
      fireEvent.click(header(column));
      expect(names(), `after ${column}`).toEqual(order);
      expect(headers()).toEqual(marks);
    }
  });

  it('starts again at Date, newest first, at the next showing', async () => {
    const first = await shown();
    fireEvent.click(header('Upload'));
    expect(headers()[3]).toBe('Upload ▼');
    first.unmount();
    await shown();
    expect(headers()[0]).toBe('Date ▼');
    expect(names()).toEqual(['alpha', 'Zed', 'beta']);
  });

  it('shows names and addresses as text', async () => {
    fake.handle('get_history', () => [result({ remote_name: MARKUP, remote_ip: MARKUP })]);
    render_view('/history', <History />);
    await waitFor(() => expect(names()).toEqual([MARKUP]));
    expect(document.querySelector('tbody img')).toBeNull();
  });

  it.each([
    ['is empty', () => [], undefined],
    ['fails', () => Promise.reject('database is locked'), 'database is locked'],
  ])('shows the empty state with both buttons disabled when the history %s', async (_what, answer, log) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.handle('get_history', answer as () => TestResult[]);
    render_view('/history', <History />);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'get_history')).toBe(true));
    await act(async () => {});
    expect(screen.getByRole('heading').textContent).toBe('History (0)');
    expect(screen.getByText('No results yet')).toBeInTheDocument();
    expect(screen.getByText('Run a speed test to see results here.')).toBeInTheDocument();
    expect(document.querySelector('table')).toBeNull();
    expect(button('Export CSV')).toBeDisabled();
    expect(button('Clear All')).toBeDisabled();
    // Development mode shows the view twice over, so a failure may be logged twice.
    expect(new Set(logged.mock.calls.map((c) => c[0]))).toEqual(new Set(log ? [log] : []));
  });
});

describe('Export CSV', () => {
  function watch_download() {
    const events: string[] = [];
    let blob: Blob | undefined;
    let name = '';
    URL.createObjectURL = vi.fn((b: Blob) => {
      blob = b;
      events.push('create');
      return 'blob:korimbel://localhost/1';
    });
    URL.revokeObjectURL = vi.fn((url: string) => events.push(`revoke ${url}`));
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      name = this.download;
      events.push(`click ${this.href}`);
    });
    return { events, blob: () => blob, name: () => name };
  }

  it('saves the answer as text/csv under korimbel-<epoch ms>.csv and releases the address after the click', async () => {
    const csv = 'id,timestamp\nx,y\n';
    fake.handle('export_csv', () => csv);
    const download = watch_download();
    await shown();
    const before = Date.now();
    fireEvent.click(button('Export CSV'));
    await waitFor(() => expect(download.events).toHaveLength(3));
    expect(download.events).toEqual([
      'create',
      'click blob:korimbel://localhost/1',
      'revoke blob:korimbel://localhost/1',
    ]);
    expect(download.blob()!.type).toBe('text/csv');
    expect(await read_text(download.blob()!)).toBe(csv);
    const stamp = Number(/^korimbel-(\d+)\.csv$/.exec(download.name())?.[1]);
    expect(stamp).toBeGreaterThanOrEqual(before);
    expect(stamp).toBeLessThanOrEqual(Date.now());
  });

  it('only logs a failure', async () => {
    fake.handle('export_csv', () => Promise.reject('disk I/O error'));
    const download = watch_download();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await shown();
    fireEvent.click(button('Export CSV'));
    await waitFor(() => expect(logged).toHaveBeenCalledWith('Export failed:', 'disk I/O error'));
    expect(download.events).toEqual([]);
    expect(names()).toHaveLength(3);
  });
});

describe('Clear All', () => {
  it('asks first, and Cancel invokes nothing', async () => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await shown();
    fireEvent.click(button('Clear All'));
    expect(ask).toHaveBeenCalledWith('Delete all history? This cannot be undone.');
    await act(async () => {});
    expect(fake.calls.map((c) => c.cmd).filter((c) => c !== 'get_history')).toEqual([]);
    expect(names()).toHaveLength(3);
  });

  it('empties the table when OK is answered and the call succeeds', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    fake.handle('clear_history', () => null);
    await shown();
    fireEvent.click(button('Clear All'));
    await waitFor(() => expect(screen.getByText('No results yet')).toBeInTheDocument());
    expect(fake.calls.filter((c) => c.cmd === 'clear_history')).toEqual([{ cmd: 'clear_history', args: {} }]);
    expect(screen.getByRole('heading').textContent).toBe('History (0)');
    expect(button('Export CSV')).toBeDisabled();
    expect(button('Clear All')).toBeDisabled();
  });

  it('keeps the rows when the call fails', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.handle('clear_history', () => Promise.reject('database is locked'));
    await shown();
    fireEvent.click(button('Clear All'));
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'clear_history')).toBe(true));
    await act(async () => {});
    expect(names()).toEqual(['alpha', 'Zed', 'beta']);
    expect(screen.getByRole('heading').textContent).toBe('History (3)');
  });
});
