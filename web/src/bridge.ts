// The page's only way to the native side: typed commands and events over the object that the
// program injects into the document before any script of the page runs.

export interface Peer {
  id: string;
  name: string;
  ip: string;
  port: number;
}

export interface TestResult {
  id: string;
  timestamp: string;
  remote_name: string;
  remote_ip: string;
  upload_mbps: number;
  download_mbps: number;
  duration_secs: number;
  latency_min_ms: number;
  latency_avg_ms: number;
  latency_max_ms: number;
  latency_jitter_ms: number;
}

export type Phase = 'latency' | 'upload' | 'download';

export interface TestProgress {
  phase: Phase;
  elapsed_ms: number;
  current_mbps: number;
}

export interface RunTestArgs {
  targetIp: string;
  targetPort: number;
  remoteName: string;
  durationSecs: number;
}

export type NoArgs = Record<string, never>;

/** Every command of the native router: what the page sends and what it gets back. */
export interface Commands {
  run_test: { args: RunTestArgs; answer: TestResult };
  get_peers: { args: NoArgs; answer: Peer[] };
  get_local_ip: { args: NoArgs; answer: string };
  get_server_port: { args: NoArgs; answer: number };
  get_history: { args: NoArgs; answer: TestResult[] };
  export_csv: { args: NoArgs; answer: string };
  clear_history: { args: NoArgs; answer: null };
}

/** Every event the native side emits, with its payload. */
export interface Events {
  'test-phase': Phase;
  'test-progress': TestProgress;
  'peer-discovered': Peer;
  'peer-removed': string;
}

export interface BridgeEvent<P = unknown> {
  event: string;
  payload: P;
}

export type Unlisten = () => void;

/** The object the program injects as `window.__KORIMBEL__`. */
export interface NativeBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KORIMBEL__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = 'native bridge unavailable';

function native(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__KORIMBEL__;
}

// The views show a failure as text, so whatever the native side rejects with becomes one.
export function error_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return 'unknown error';
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

type ArgsOf<K extends keyof Commands> = Commands[K]['args'] extends NoArgs
  ? [args?: NoArgs]
  : [args: Commands[K]['args']];

/**
 * Calls a native command. Resolves with its decoded answer; rejects with its error text, always
 * a plain string.
 */
export async function invoke<K extends keyof Commands>(
  name: K,
  ...rest: ArgsOf<K>
): Promise<Commands[K]['answer']> {
  const bridge = native();
  if (!bridge) throw BRIDGE_MISSING;
  const args: object = rest[0] ?? {};
  try {
    return (await bridge.invoke(name, args)) as Commands[K]['answer'];
  } catch (reason) {
    throw error_text(reason);
  }
}

/**
 * Registers a handler for every later emission of an event. Resolves once the native side has the
 * registration in place, with a function that stops delivery at once (a delivery already queued
 * behind it is dropped here, not passed on).
 */
export async function listen<K extends keyof Events>(
  name: K,
  cb: (e: BridgeEvent<Events[K]>) => void,
): Promise<Unlisten> {
  const bridge = native();
  if (!bridge) throw BRIDGE_MISSING;
  let live = true;
  let native_unlisten: Unlisten;
  try {
    native_unlisten = await bridge.listen(name, (e) => {
      if (live) cb(e as BridgeEvent<Events[K]>);
    });
  } catch (reason) {
    throw error_text(reason);
  }
  return () => {
    if (!live) return;
    live = false;
    native_unlisten();
  };
}

/** A listener held for as long as a view is shown. */
export interface HeldListener {
  /** Settles once the registration is in place; rejects with its text when it fails. */
  readonly ready: Promise<void>;
  /**
   * Stops delivery at once and removes the registration: now when it is in place, otherwise the
   * moment it completes, however late that is.
   */
  release(): void;
}

/**
 * Registers a handler for a view: the view calls release() when it goes, also when the
 * registration has not completed yet, and the handler is never called after that.
 */
export function hold_listener<K extends keyof Events>(
  name: K,
  cb: (e: BridgeEvent<Events[K]>) => void,
): HeldListener {
  let released = false;
  let unlisten: Unlisten | undefined;
  const ready = listen(name, (e) => {
    if (!released) cb(e);
  }).then((u) => {
    if (released) u();
    else unlisten = u;
  });
  return {
    ready,
    release() {
      if (released) return;
      released = true;
      unlisten?.();
    },
  };
}
