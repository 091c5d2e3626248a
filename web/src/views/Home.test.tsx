// The Home view keeps its list from the first answer and the discovery events in whatever order
// they come, refreshes with a hold, and starts a test with the chosen length.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Peer } from '../bridge';
import { create_fake_bridge, type FakeBridge } from '../test/bridge.fake';
import { deferred, MARKUP, peer, render_view } from '../test/util';
import Home from './Home';

function cards() {
  return [...document.querySelectorAll('.peer-card')].map((card) => [
    card.querySelector('.peer-name')?.textContent,
    card.querySelector('.peer-addr')?.textContent,
  ]);
}

function setup(answer: () => Peer[] | Promise<Peer[]>) {
  const fake = create_fake_bridge();
  fake.handle('get_peers', answer);
  fake.install();
  const view = render_view('/', <Home />);
  return { fake, ...view };
}

async function listening(fake: FakeBridge) {
  await waitFor(() => {
    expect(fake.listener_count('peer-discovered')).toBe(1);
    expect(fake.listener_count('peer-removed')).toBe(1);
  });
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('Home view', () => {
  it('asks for the peers first, then registers both listeners without waiting', async () => {
    const fake = create_fake_bridge();
    const answer = deferred<Peer[]>();
    fake.handle('get_peers', () => answer.promise);
    const release = fake.hold_listen('peer-discovered');
    fake.install();
    render_view('/', <Home />);
    // Neither the answer nor the first registration is waited for before the second is asked.
    const asked = fake.trace.filter((s) => /^(invoke|listen) /.test(s));
    expect(asked.slice(0, 3)).toEqual([
      'invoke get_peers',
      'listen peer-discovered',
      'listen peer-removed',
    ]);
    await act(async () => release());
    await listening(fake);
    await act(async () => answer.resolve([peer(1)]));
    expect(cards()).toEqual([['host1', '10.0.0.1']]);
  });

  it('follows the events after the first answer', async () => {
    const { fake } = setup(() => [peer(1), peer(2)]);
    await listening(fake);
    await waitFor(() => expect(cards()).toHaveLength(2));

    const steps: [string, () => void, (string | undefined)[][]][] = [
      [
        'a new peer goes to the end',
        () => fake.push('peer-discovered', peer(3)),
        [
          ['host1', '10.0.0.1'],
          ['host2', '10.0.0.2'],
          ['host3', '10.0.0.3'],
        ],
      ],
      [
        'a known id is replaced and moves to the end',
        () => fake.push('peer-discovered', peer(1, { name: 'renamed', ip: '10.0.0.77' })),
        [
          ['host2', '10.0.0.2'],
          ['host3', '10.0.0.3'],
          ['renamed', '10.0.0.77'],
        ],
      ],
      [
        'an unknown id removed changes nothing',
        () => fake.push('peer-removed', 'nobody._korimbel._tcp.local.'),
        [
          ['host2', '10.0.0.2'],
          ['host3', '10.0.0.3'],
          ['renamed', '10.0.0.77'],
        ],
      ],
      [
        'a removed id goes, the rest keep their order',
        () => fake.push('peer-removed', peer(3).id),
        [
          ['host2', '10.0.0.2'],
          ['renamed', '10.0.0.77'],
        ],
      ],
      [
        'the same name under another id is a card of its own',
        () => fake.push('peer-discovered', peer(9, { name: 'host2' })),
        [
          ['host2', '10.0.0.2'],
          ['renamed', '10.0.0.77'],
          ['host2', '10.0.0.9'],
        ],
      ],
    ];
    for (const [what, step, expected] of steps) {
      act(step);
      expect(cards(), what).toEqual(expected);
    }

    act(() => {
      for (const p of [peer(2), peer(1), peer(9)]) fake.push('peer-removed', p.id);
    });
    expect(screen.getByText('No peers found')).toBeInTheDocument();
  });

  it('lets a late first answer replace whatever the events did before it', async () => {
    const answer = deferred<Peer[]>();
    const { fake } = setup(() => answer.promise);
    await listening(fake);
    act(() => fake.push('peer-discovered', peer(3)));
    expect(cards()).toEqual([['host3', '10.0.0.3']]);

    await act(async () => answer.resolve([peer(1)]));
    expect(cards()).toEqual([['host1', '10.0.0.1']]);
    act(() => fake.push('peer-discovered', peer(2)));
    expect(cards()).toEqual([
      ['host1', '10.0.0.1'],
      ['host2', '10.0.0.2'],
    ]);
  });

  it('shows the empty state and logs when the first answer fails', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    setup(() => Promise.reject('peer list unavailable'));
    await waitFor(() => expect(logged).toHaveBeenCalledWith('peer list unavailable'));
    expect(screen.getByText('No peers found')).toBeInTheDocument();
    expect(
      screen.getByText('Make sure other devices are running Korimbel on the same network.'),
    ).toBeInTheDocument();
  });

  it('removes listeners whose registration completes only after the view has gone', async () => {
    const fake = create_fake_bridge();
    fake.handle('get_peers', () => []);
    const release_discovered = fake.hold_listen('peer-discovered');
    const release_removed = fake.hold_listen('peer-removed');
    fake.install();
    const { unmount } = render_view('/', <Home />);
    unmount();

    await act(async () => {
      release_discovered();
      release_removed();
    });
    await waitFor(() => expect(fake.trace.filter((s) => s.startsWith('unlisten'))).toHaveLength(4));
    expect(fake.listener_count('peer-discovered')).toBe(0);
    expect(fake.listener_count('peer-removed')).toBe(0);
  });

  it('shows names as text, never as markup', async () => {
    setup(() => [peer(1, { name: MARKUP })]);
    await waitFor(() => expect(cards()).toEqual([[MARKUP, '10.0.0.1']]));
    expect(document.querySelector('img')).toBeNull();
  });

  it('shows a name with its direction controls written out, isolated from the card', async () => {
    const { fake, seen } = setup(() => [peer(1, { name: 'evil\u202Egnp.exe' })]);
    await waitFor(() => expect(cards()).toEqual([['evil\\u{202E}gnp.exe', '10.0.0.1']]));
    await listening(fake);
    act(() => fake.push('peer-discovered', peer(2, { name: '\u2067abc\u2069' })));
    const names = [...document.querySelectorAll('.peer-name')].map((n) => [
      n.children.length,
      n.firstElementChild?.tagName,
      n.textContent,
    ]);
    expect(names).toEqual([
      [1, 'BDI', 'evil\\u{202E}gnp.exe'],
      [1, 'BDI', '\\u{2067}abc\\u{2069}'],
    ]);
    // What the Test view is given is the name as it came.
    fireEvent.click(screen.getAllByRole('button', { name: 'Start Test' })[0]);
    expect(seen.current.state).toEqual({
      peer: peer(1, { name: 'evil\u202Egnp.exe' }),
      duration: 10,
    });
  });

  it('starts a test on the card with the chosen length, 10 by default', async () => {
    const { seen } = setup(() => [peer(1), peer(2)]);
    await waitFor(() => expect(cards()).toHaveLength(2));
    const durations = [...document.querySelectorAll('.dur-btn')];
    expect(durations.map((b) => b.textContent)).toEqual(['5s', '10s', '30s', '60s']);
    expect(
      durations.filter((b) => b.classList.contains('active')).map((b) => b.textContent),
    ).toEqual(['10s']);

    fireEvent.click(screen.getByRole('button', { name: '30s' }));
    expect(screen.getByRole('button', { name: '30s' })).toHaveClass('dur-btn', 'active');
    expect(screen.getByRole('button', { name: '10s' })).not.toHaveClass('active');

    const second = document.querySelectorAll('.peer-card')[1] as HTMLElement;
    fireEvent.click(within(second).getByRole('button', { name: 'Start Test' }));
    expect(seen.current.pathname).toBe('/test');
    expect(seen.current.state).toEqual({ peer: peer(2), duration: 30 });
  });
});

describe('Refresh', () => {
  function refresh_button() {
    return document.querySelector('.page-header button') as HTMLButtonElement;
  }

  function expect_refreshing(on: boolean) {
    const button = refresh_button();
    expect(button.disabled).toBe(on);
    expect(button.textContent).toBe(on ? '↻Refreshing…' : '↻Refresh');
    expect(button.querySelector('span')?.className ?? '').toBe(on ? 'spin' : '');
  }

  it.each([
    [
      'answers',
      (d: ReturnType<typeof deferred<Peer[]>>) => d.resolve([peer(5)]),
      [['host5', '10.0.0.5']],
    ],
    [
      'fails',
      (d: ReturnType<typeof deferred<Peer[]>>) => d.reject('gone'),
      [['host1', '10.0.0.1']],
    ],
  ])('holds for the whole call plus 800 ms when the call %s', async (_what, settle, after) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let refresh: ReturnType<typeof deferred<Peer[]>> | undefined;
    const { fake } = setup(() => (refresh ? refresh.promise : [peer(1)]));
    await act(async () => {});
    expect(cards()).toEqual([['host1', '10.0.0.1']]);
    expect_refreshing(false);

    refresh = deferred<Peer[]>();
    fireEvent.click(refresh_button());
    expect_refreshing(true);
    const asked = fake.calls.length;
    fireEvent.click(refresh_button());
    expect(fake.calls.length).toBe(asked);

    // The hold starts only when the call has ended, however long it takes.
    await act(async () => vi.advanceTimersByTime(5000));
    expect_refreshing(true);
    await act(async () => settle(refresh!));
    expect(cards()).toEqual(after);
    await act(async () => vi.advanceTimersByTime(799));
    expect_refreshing(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect_refreshing(false);
  });
});
