// The first showing of Home at the page's start: drawn once with the list the start asked for, and
// only that showing takes it. A file of its own: the early answer is the module's state.
import { act, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Peer } from '../bridge';
import { create_fake_bridge } from '../test/bridge.fake';
import { deferred, peer, render_view } from '../test/util';
import Home, { ask_peers_early } from './Home';

function cards() {
  return [...document.querySelectorAll('.peer-card .peer-name')].map((n) => n.textContent);
}

describe('Home at the start of the page', () => {
  it('draws the early list at once, asks again once listening, and gives it to no later showing', async () => {
    const fake = create_fake_bridge();
    let next: () => Peer[] | Promise<Peer[]> = () => [peer(1)];
    fake.handle('get_peers', () => next());
    fake.install();
    await ask_peers_early();
    next = () => [peer(1), peer(2)];

    const first = render_view('/', <Home />);
    // The first commit already holds the list: no empty state before it.
    expect(cards()).toEqual(['host1']);
    expect(document.querySelector('.empty-state')).toBeNull();
    // The answer asked for with the listeners in place replaces it.
    await waitFor(() => expect(cards()).toEqual(['host1', 'host2']));
    first.unmount();

    const later = deferred<Peer[]>();
    next = () => later.promise;
    render_view('/', <Home />);
    expect(cards()).toEqual([]);
    expect(document.querySelector('.empty-state')).not.toBeNull();
    await act(async () => later.resolve([peer(3)]));
    expect(cards()).toEqual(['host3']);
  });
});
