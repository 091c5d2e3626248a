// Helpers of the view tests: records, promises settled by the test, and a router with a view
// under test whose moves can be read back.
import { render } from '@testing-library/react';
import { StrictMode, type ReactElement } from 'react';
import {
  MemoryRouter,
  Route,
  Routes,
  useLocation,
  useNavigate,
  type Location,
  type NavigateFunction,
} from 'react-router-dom';
import type { Peer, TestResult } from '../bridge';

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const MARKUP = '<img src=x onerror=alert(1)>';

export function peer(n: number, extra: Partial<Peer> = {}): Peer {
  return {
    id: `Korimbel-host${n}._korimbel._tcp.local.`,
    name: `host${n}`,
    ip: `10.0.0.${n}`,
    port: 15201,
    ...extra,
  };
}

export function result(extra: Partial<TestResult> = {}): TestResult {
  return {
    id: '0b9e3c1e-8a51-4c33-9f0e-2f1b7f9d5a10',
    timestamp: '2024-05-01T10:00:00.123456789+00:00',
    remote_name: 'hostB',
    remote_ip: '10.0.0.2',
    upload_mbps: 941.25,
    download_mbps: 938.15,
    duration_secs: 10,
    latency_min_ms: 0.412,
    latency_avg_ms: 0.5,
    latency_max_ms: 1,
    latency_jitter_ms: 0,
    ...extra,
  };
}

/** Where the router stands: every location it has shown, in order. */
export interface Seen {
  locations: Location[];
  readonly current: Location;
}

function Spy({ seen, moves }: { seen: Location[]; moves: { navigate?: NavigateFunction } }) {
  const location = useLocation();
  moves.navigate = useNavigate();
  if (seen[seen.length - 1] !== location) seen.push(location);
  return null;
}

/**
 * Renders the view at `path` with the entry's `state`, in strict mode as the page runs in
 * development; the other paths show a marker naming them. `go` moves the router elsewhere, as a
 * click on the navigation bar would, while it stays mounted.
 */
export function render_view(path: string, view: ReactElement, state?: unknown) {
  const locations: Location[] = [];
  const seen: Seen = {
    locations,
    get current() {
      return locations[locations.length - 1];
    },
  };
  const moves: { navigate?: NavigateFunction } = {};
  const other = (name: string) => <p data-testid="elsewhere">{name}</p>;
  const utils = render(
    <StrictMode>
      <MemoryRouter initialEntries={[{ pathname: path, state }]}>
        <Routes>
          {['/', '/test', '/results', '/history'].map((p) => (
            <Route key={p} path={p} element={p === path ? view : other(p)} />
          ))}
        </Routes>
        <Spy seen={locations} moves={moves} />
      </MemoryRouter>
    </StrictMode>,
  );
  const go = (to: string) => moves.navigate!(to);
  return { ...utils, seen, go };
}
