// The History view: the table and its sort, a long history drawn chunk by chunk, CSV export
// through a temporary address, both answers to Clear All, and every failure shown in the view.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TestResult } from '../bridge';
import { create_fake_bridge, type FakeBridge } from '../test/bridge.fake';
import { create_i18n } from '../i18n';
import { MARKUP, render_view, result } from '../test/util';
import History, { CHUNK_REWRITES_PER_FRAME, CHUNK_ROWS } from './History';

// Newest first, as the native listing gives them.
const records: TestResult[] = [
  result({
    id: 'a',
    timestamp: '2024-05-03T09:00:00+00:00',
    remote_name: 'alpha',
    remote_ip: '10.0.0.9',
    upload_mbps: 50,
    download_mbps: 80.25,
  }),
  result({
    id: 'b',
    timestamp: '2024-05-02T09:00:00+00:00',
    remote_name: 'Zed',
    remote_ip: '10.0.0.10',
    upload_mbps: 70,
  }),
  result({
    id: 'c',
    timestamp: '2024-05-01T09:00:00+00:00',
    remote_name: 'beta',
    remote_ip: '10.0.0.1',
    upload_mbps: 50,
  }),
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

// By their roles, through plain selectors: the role queries of Testing Library take seconds over
// the hundreds of rows of a long history.
const headers = () =>
  [...document.querySelectorAll('[role="columnheader"]')].map((th) => th.textContent);
// The rows of the body: every row but the header's.
const body_rows = () => [
  ...document.querySelectorAll('[role="rowgroup"] ~ [role="rowgroup"] > [role="row"]'),
];
const names = () => body_rows().map((tr) => tr.children[1].textContent);
const header = (title: string) =>
  [...document.querySelectorAll('[role="columnheader"]')].find((th) =>
    th.textContent?.startsWith(title),
  )!;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function shown(count = records.length) {
  const view = render_view('/history', <History />);
  await waitFor(() => expect(body_rows()).toHaveLength(count));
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
    expect(headers()).toEqual([
      'Date ▼',
      'Peer',
      'IP',
      'Upload',
      'Download',
      'Latency',
      'Duration',
    ]);
    const first = body_rows()[0];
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
    expect(screen.getAllByRole('cell')).toHaveLength(7 * records.length);
    expect(screen.getAllByRole('table')).toHaveLength(1);
    expect(button('Export CSV')).toBeEnabled();
    expect(button('Clear All')).toBeEnabled();
  });

  it('sorts by the clicked column, flipping on a second click', async () => {
    await shown();
    const clicks: [string, string[], string[]][] = [
      [
        'Date',
        ['beta', 'Zed', 'alpha'],
        ['Date ▲', 'Peer', 'IP', 'Upload', 'Download', 'Latency', 'Duration'],
      ],
      // Equal uploads (alpha, beta) keep newest first in both directions.
      [
        'Upload',
        ['Zed', 'alpha', 'beta'],
        ['Date', 'Peer', 'IP', 'Upload ▼', 'Download', 'Latency', 'Duration'],
      ],
      [
        'Upload',
        ['alpha', 'beta', 'Zed'],
        ['Date', 'Peer', 'IP', 'Upload ▲', 'Download', 'Latency', 'Duration'],
      ],
      [
        'Peer',
        ['beta', 'alpha', 'Zed'],
        ['Date', 'Peer ▼', 'IP', 'Upload', 'Download', 'Latency', 'Duration'],
      ],
      [
        'Peer',
        ['Zed', 'alpha', 'beta'],
        ['Date', 'Peer ▲', 'IP', 'Upload', 'Download', 'Latency', 'Duration'],
      ],
      [
        'IP',
        ['alpha', 'Zed', 'beta'],
        ['Date', 'Peer', 'IP ▼', 'Upload', 'Download', 'Latency', 'Duration'],
      ],
      [
        'IP',
        ['beta', 'Zed', 'alpha'],
        ['Date', 'Peer', 'IP ▲', 'Upload', 'Download', 'Latency', 'Duration'],
      ],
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
    expect(document.querySelector('[role="table"] img')).toBeNull();
  });

  it('shows a name isolated, with its direction controls written out, and sorts by the stored name', async () => {
    fake.handle('get_history', () => [
      result({ id: 'x', remote_name: 'x\u202Eb' }),
      result({ id: 'y', remote_name: 'xz' }),
    ]);
    render_view('/history', <History />);
    await waitFor(() => expect(names()).toEqual(['x\\u{202E}b', 'xz']));
    expect(body_rows()[0].children[1].querySelector('bdi')?.textContent).toBe('x\\u{202E}b');
    // Ascending by the stored names "xz" comes first (U+202E is above "z"); by the shown forms
    // the backslash would put the other first.
    fireEvent.click(header('Peer'));
    fireEvent.click(header('Peer'));
    expect(names()).toEqual(['xz', 'x\\u{202E}b']);
  });

  it('shows the empty state with both buttons disabled when the history is empty', async () => {
    fake.handle('get_history', () => []);
    render_view('/history', <History />);
    await waitFor(() => expect(screen.getByText('No results yet')).toBeInTheDocument());
    expect(screen.getByRole('heading').textContent).toBe('History (0)');
    expect(screen.getByText('Run a speed test to see results here.')).toBeInTheDocument();
    expect(screen.queryByRole('table')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Export CSV')).toBeDisabled();
    expect(button('Clear All')).toBeDisabled();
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
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (
      this: HTMLAnchorElement,
    ) {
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
    expect(fake.calls.filter((c) => c.cmd === 'clear_history')).toEqual([
      { cmd: 'clear_history', args: {} },
    ]);
    expect(screen.getByRole('heading').textContent).toBe('History (0)');
    expect(button('Export CSV')).toBeDisabled();
    expect(button('Clear All')).toBeDisabled();
  });
});

describe('a failure', () => {
  // What each command's failure leaves: the line under the header, the rows and the buttons.
  it.each([
    {
      what: 'get_history',
      line: 'Could not read the history: database disk image is malformed',
      names: [] as string[],
      heading: 'History (0)',
      buttons: [true, true],
      logged: ['database disk image is malformed'],
    },
    {
      what: 'export_csv',
      line: 'Could not export the history: disk I/O error',
      names: ['alpha', 'Zed', 'beta'],
      heading: 'History (3)',
      buttons: [false, false],
      logged: ['Export failed:', 'disk I/O error'],
    },
    {
      what: 'clear_history',
      line: 'Could not clear the history: attempt to write a readonly database',
      names: ['alpha', 'Zed', 'beta'],
      heading: 'History (3)',
      buttons: [false, false],
      logged: ['attempt to write a readonly database'],
    },
  ])('of $what is shown in the view, with the rows and buttons as they were', async (c) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const download = { events: [] as string[] };
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() =>
      download.events.push('click'),
    );
    const error = /: (.*)$/.exec(c.line)![1];
    fake.handle(c.what as 'get_history', () => Promise.reject(error));
    fake.handle('clear_history', () => (c.what === 'clear_history' ? Promise.reject(error) : null));
    fake.handle('export_csv', () => (c.what === 'export_csv' ? Promise.reject(error) : 'id\n'));
    render_view('/history', <History />);
    if (c.what !== 'get_history') {
      await waitFor(() => expect(names()).toHaveLength(3));
      fireEvent.click(button(c.what === 'export_csv' ? 'Export CSV' : 'Clear All'));
    }
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeNull());
    expect(screen.getByRole('alert').textContent).toBe(c.line);
    expect(screen.getByRole('alert')).toHaveClass('history-error');
    // Never told that the history is empty when it could not be read.
    expect(screen.queryByText('No results yet')).toBeNull();
    expect(names()).toEqual(c.names);
    expect(screen.getByRole('heading').textContent).toBe(c.heading);
    expect([button('Export CSV').disabled, button('Clear All').disabled]).toEqual(c.buttons);
    expect(download.events).toEqual([]);
    expect(logged).toHaveBeenCalledWith(...c.logged);
  });

  it('is led in by the page language', async () => {
    fake.handle('get_history', () => Promise.reject('database is locked'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render_view(
      '/history',
      <I18nextProvider i18n={create_i18n({ languages: ['zh-CN'] })}>
        <History />
      </I18nextProvider>,
    );
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeNull());
    expect(screen.getByRole('alert').textContent).toBe('无法读取历史记录\uFF1Adatabase is locked');
  });

  it('leaves the line once the next export succeeds', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    let fail = true;
    fake.handle('export_csv', () => (fail ? Promise.reject('disk I/O error') : 'id\n'));
    await shown();
    fireEvent.click(button('Export CSV'));
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeNull());
    fail = false;
    fireEvent.click(button('Export CSV'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });
});

describe('a long history', () => {
  // More rows than one frame writes after the first chunk, so that the table is completed over
  // several frames, and a row count that leaves the last chunk part full.
  const count = CHUNK_ROWS * (CHUNK_REWRITES_PER_FRAME + 2) + 37;
  const long: TestResult[] = Array.from({ length: count }, (_, i) =>
    result({
      id: `r${i}`,
      timestamp: new Date(Date.UTC(2024, 0, 1) - i * 60_000).toISOString(),
      remote_name: `host-${String(i).padStart(4, '0')}`,
      upload_mbps: (i * 7919) % 1000,
    }),
  );
  const by = (key: (r: TestResult) => number | string, sign: number) =>
    long
      .map((r, i) => ({ r, i }))
      .sort((a, b) => sign * (key(a.r) < key(b.r) ? -1 : key(a.r) > key(b.r) ? 1 : 0) || a.i - b.i)
      .map(({ r }) => r.remote_name);

  it(
    'gives every record its own row, also when sorted while it is still being drawn',
    { timeout: 20_000 },
    async () => {
      fake.handle('get_history', () => long);
      render_view('/history', <History />);
      // The first chunk comes with the answer; the others follow frame by frame.
      await waitFor(() => expect(body_rows().length).toBeGreaterThan(0));
      expect(body_rows().length).toBeLessThan(count);
      expect(names().slice(0, CHUNK_ROWS)).toEqual(by((r) => r.timestamp, -1).slice(0, CHUNK_ROWS));
      fireEvent.click(header('Upload'));
      const upload_desc = by((r) => r.upload_mbps, -1);
      await waitFor(() => expect(names()).toEqual(upload_desc), { timeout: 5000 });
      expect(document.querySelectorAll('[role="table"] > [role="rowgroup"]')).toHaveLength(
        1 + Math.ceil(count / CHUNK_ROWS),
      );

      // Once the table is whole: the rows in view change with the header's mark, the rest after.
      fireEvent.click(header('Peer'));
      const peer_desc = by((r) => r.remote_name, -1);
      expect(headers()[1]).toBe('Peer ▼');
      expect(names().slice(0, CHUNK_ROWS)).toEqual(peer_desc.slice(0, CHUNK_ROWS));
      expect(names().slice(CHUNK_ROWS)).not.toEqual(peer_desc.slice(CHUNK_ROWS));
      await waitFor(() => expect(names()).toEqual(peer_desc), { timeout: 5000 });
      // A click that comes while the last one is still being written wins over it.
      fireEvent.click(header('Peer'));
      fireEvent.click(header('Date'));
      await waitFor(() => expect(names()).toEqual(by((r) => r.timestamp, -1)), { timeout: 5000 });
      expect(body_rows()).toHaveLength(count);
    },
  );
  it(
    'writes the rows in view first wherever the table stands, and the last click wins',
    { timeout: 20_000 },
    async () => {
      // The window's view of the chunks, as the web view would report it.
      const observers: { report: IntersectionObserverCallback }[] = [];
      vi.stubGlobal(
        'IntersectionObserver',
        class {
          constructor(report: IntersectionObserverCallback) {
            observers.push({ report });
          }
          observe() {}
          unobserve() {}
          disconnect() {}
          takeRecords() {
            return [];
          }
        },
      );
      const in_view = (shown: number) => {
        const chunks = [
          ...document.querySelectorAll('[role="table"] > [role="rowgroup"] ~ [role="rowgroup"]'),
        ];
        const entries = chunks.map((target, k) => ({ target, isIntersecting: k === shown }));
        act(() =>
          observers.forEach((o) =>
            o.report(entries as unknown as IntersectionObserverEntry[], null as never),
          ),
        );
      };
      fake.handle('get_history', () => long);
      render_view('/history', <History />);
      await waitFor(() => expect(body_rows()).toHaveLength(count), { timeout: 5000 });
      try {
        in_view(0);
        fireEvent.click(header('Upload'));
        // Scrolled to the third chunk before the first click's rows are all written.
        in_view(2);
        fireEvent.click(header('Peer'));
        const peer_desc = by((r) => r.remote_name, -1);
        const third = [2 * CHUNK_ROWS, 3 * CHUNK_ROWS];
        expect(names().slice(...third)).toEqual(peer_desc.slice(...third));
        expect(names().slice(0, CHUNK_ROWS)).not.toEqual(peer_desc.slice(0, CHUNK_ROWS));
        await waitFor(() => expect(names()).toEqual(peer_desc), { timeout: 5000 });
        // Long enough for any frame of the first click to have come.
        await new Promise((r) => setTimeout(r, 300));
        expect(names()).toEqual(peer_desc);
      } finally {
        vi.unstubAllGlobals();
      }
    },
  );
});
