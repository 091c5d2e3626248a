// One test against the chosen peer, shown live: phase, last value, chart and a note. It moves on
// to the Results view with the answer, or shows the failure's text.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router-dom';
import {
  error_text,
  hold_listener,
  invoke,
  type BridgeEvent,
  type Events,
  type HeldListener,
} from '../bridge';
import { chart_point, type ChartPoint } from '../chart';
import { fixed, visible_name } from '../format';
import { read_test_state, type ResultsState } from '../navstate';
import SpeedChart from '../LazySpeedChart';

function pill_key(phase: string): string {
  if (phase === 'latency') return 'test.phase_latency';
  if (phase === 'upload') return 'test.phase_upload';
  return 'test.phase_download';
}

export default function Test() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const [target] = useState(() => read_test_state(location.state));
  const [phase, setPhase] = useState<string>('latency');
  const [live, setLive] = useState<number | null>(0);
  const [points, setPoints] = useState<ChartPoint[]>([]);
  const [error, setError] = useState<string | null>(null);
  // Both outlive the extra effect run of development mode, so one showing starts one run.
  const started = useRef(false);
  const moved_home = useRef(false);
  // The answer takes the points gathered so far, whether or not they have been drawn yet.
  const gathered = useRef<ChartPoint[]>([]);
  // The run spans renders and moves on with the latest render's navigate: navigate changes
  // identity with the location, and that must not restart the run.
  const navigate_now = useRef(navigate);
  useLayoutEffect(() => {
    navigate_now.current = navigate;
  });

  useEffect(() => {
    if (!target) {
      if (!moved_home.current) {
        moved_home.current = true;
        navigate_now.current('/');
      }
      return;
    }
    let left = false;
    const held: HeldListener[] = [];

    const on_phase = (e: BridgeEvent<Events['test-phase']>) => {
      setPhase(e.payload);
      setLive(0);
    };
    const on_progress = (e: BridgeEvent<Events['test-progress']>) => {
      const next = gathered.current.concat(chart_point(e.payload));
      gathered.current = next;
      setLive(e.payload.current_mbps);
      setPoints(next);
    };

    // Resolves once the listener is in place; false when the view went away meanwhile.
    const hold = async (h: HeldListener): Promise<boolean> => {
      held.push(h);
      await h.ready;
      return !left;
    };

    const run = async () => {
      try {
        if (!(await hold(hold_listener('test-phase', on_phase)))) return;
        if (!(await hold(hold_listener('test-progress', on_progress)))) return;
      } catch (err) {
        if (!left) setError(error_text(err));
        return;
      }
      if (started.current) return;
      started.current = true;
      const { peer, duration } = target;
      try {
        const result = await invoke('run_test', {
          targetIp: peer.ip,
          targetPort: peer.port,
          remoteName: peer.name,
          durationSecs: duration,
        });
        if (left) return;
        const state: ResultsState = { result, chartData: gathered.current };
        navigate_now.current('/results', { state });
      } catch (err) {
        if (!left) setError(error_text(err));
      }
    };
    void run();

    return () => {
      left = true;
      for (const h of held) h.release();
    };
    // Once per showing: the target is fixed for the showing.
  }, [target]);

  if (!target) return null;

  if (error !== null) {
    return (
      <div className="page error-page">
        <h2>{t('test.failed_title')}</h2>
        <p className="error-msg">{error}</p>
        <button className="btn btn-primary" onClick={() => navigate('/')}>
          {t('test.back_home')}
        </button>
      </div>
    );
  }

  const { peer, duration } = target;
  const latency = phase === 'latency';
  return (
    <div className="page test-page">
      <div className="test-target">
        <h2>
          <bdi>{visible_name(peer.name)}</bdi>
        </h2>
        <p>
          {peer.ip}:{peer.port}
        </p>
      </div>
      <div className={`phase-pill ${phase}`}>{t(pill_key(phase))}</div>
      <div className="speed-display">
        <span className="speed-value">{fixed(live, latency ? 2 : 1)}</span>
        <span className="speed-unit">{latency ? 'ms' : 'Mbps'}</span>
      </div>
      <div className="chart-box">
        <SpeedChart data={points} />
      </div>
      <p className="test-note">
        {latency ? t('test.latency_note') : t('test.speed_note', { duration })}
      </p>
    </div>
  );
}
