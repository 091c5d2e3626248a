// The start view: the live list of peers on the network, the test length, and Start Test.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { hold_listener, invoke, type Peer } from '../bridge';
import { mark } from '../browser';
import { visible_name } from '../format';
import type { TestState } from '../navstate';

export const DURATIONS = [5, 10, 30, 60] as const;
const DEFAULT_DURATION = 10;
// The spinner stays on a little after the answer, so a quick refresh is still seen to happen.
export const REFRESH_HOLD_MS = 800;

let drawn_marked = false;

// The start asks for the list before the frame is rendered, so that the first showing of Home is
// drawn once, with the answer, instead of empty and again a moment later. Only that first showing
// takes it; a later one asks afresh.
let early: { asked: boolean; open: boolean; list?: Peer[] } = { asked: false, open: true };

/** Asks for the peers, marking the question and its answer for the start-up benchmark if told. */
function ask_peers(marking: boolean): Promise<Peer[]> {
  if (marking) mark('korimbel-peers-asked');
  return invoke('get_peers').then((list) => {
    if (marking) mark('korimbel-peers-answered');
    return list;
  });
}

/** Asks for the peers ahead of the first render; settles when answered or failed. */
export function ask_peers_early(): Promise<void> {
  early.asked = true;
  return ask_peers(true).then(
    (list) => {
      if (early.open) early.list = list;
    },
    (err: unknown) => console.error(err),
  );
}

// Drawn means painted: an effect runs after the commit, which here is often before the web view's
// first frame. The message posted from the next animation frame is handled once that frame is done.
function mark_after_next_frame(name: string): void {
  if (typeof requestAnimationFrame !== 'function' || typeof MessageChannel !== 'function') {
    mark(name);
    return;
  }
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      mark(name);
      channel.port1.close();
    };
    channel.port2.postMessage(null);
  });
}

function without(list: Peer[], id: string): Peer[] {
  return list.filter((p) => p.id !== id);
}

export default function Home() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [peers, setPeers] = useState<Peer[]>(() => (early.open && early.list) || []);
  const [answered, setAnswered] = useState(() => early.open && early.list !== undefined);
  const [duration, setDuration] = useState<number>(DEFAULT_DURATION);
  const [refreshing, setRefreshing] = useState(false);
  const shown = useRef(false);
  const refresh_running = useRef(false);

  useEffect(() => {
    shown.current = true;
    let gone = false;
    // The first showing's steps are marked for the start-up benchmark, unless the start asked.
    const marking = !drawn_marked && !early.asked;
    early = { asked: early.asked, open: false };
    // Asked again even after an early answer: a peer found before the listeners below are
    // registered is in this answer.
    ask_peers(marking).then(
      (list) => {
        if (gone) return;
        setPeers(list);
        setAnswered(true);
      },
      (err: unknown) => console.error(err),
    );
    const held = [
      hold_listener('peer-discovered', (e) =>
        setPeers((list) => [...without(list, e.payload.id), e.payload]),
      ),
      hold_listener('peer-removed', (e) => setPeers((list) => without(list, e.payload))),
    ];
    for (const h of held) h.ready.catch((err: unknown) => console.error(err));
    return () => {
      gone = true;
      shown.current = false;
      for (const h of held) h.release();
    };
  }, []);

  useEffect(() => {
    if (answered && !drawn_marked) {
      drawn_marked = true;
      mark_after_next_frame('korimbel-home-drawn');
    }
  }, [answered]);

  const refresh = useCallback(() => {
    if (refresh_running.current) return;
    refresh_running.current = true;
    setRefreshing(true);
    const done = () => {
      setTimeout(() => {
        refresh_running.current = false;
        if (shown.current) setRefreshing(false);
      }, REFRESH_HOLD_MS);
    };
    invoke('get_peers').then(
      (list) => {
        if (shown.current) setPeers(list);
        done();
      },
      (err: unknown) => {
        console.error(err);
        done();
      },
    );
  }, []);

  const start = (peer: Peer) => {
    const state: TestState = { peer, duration };
    navigate('/test', { state });
  };

  return (
    <div className="page">
      <div className="page-header">
        <h2>{t('home.title')}</h2>
        <button className="btn btn-secondary" onClick={refresh} disabled={refreshing}>
          <span className={refreshing ? 'spin' : undefined}>↻</span>
          {refreshing ? t('home.refreshing') : t('home.refresh')}
        </button>
      </div>

      <p className="section-label">{t('home.duration_label')}</p>
      <div className="duration-row">
        {DURATIONS.map((d) => (
          <button
            key={d}
            className={d === duration ? 'dur-btn active' : 'dur-btn'}
            onClick={() => setDuration(d)}
          >
            {d}s
          </button>
        ))}
      </div>

      <p className="section-label">{t('home.peers_label')}</p>
      {peers.length === 0 ? (
        <div className="empty-state">
          <p className="empty-state-title">{t('peers.empty_title')}</p>
          <p>{t('peers.empty_desc')}</p>
        </div>
      ) : (
        <div className="peer-list">
          {peers.map((peer) => (
            <div className="peer-card" key={peer.id}>
              <div className="peer-icon">🖥</div>
              <div className="peer-info">
                <div className="peer-name">
                  <bdi>{visible_name(peer.name)}</bdi>
                </div>
                <div className="peer-addr">{peer.ip}</div>
              </div>
              <button className="btn btn-primary" onClick={() => start(peer)}>
                {t('peers.start_test')}
              </button>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
