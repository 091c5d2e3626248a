// The typed bridge over the injected native object: answers, error texts, and event delivery.
import { describe, expect, it, vi } from 'vitest';
import { BRIDGE_MISSING, hold_listener, invoke, listen } from './bridge';
import type { BridgeEvent, NativeBridge } from './bridge';
import { create_fake_bridge } from './test/bridge.fake';

const sample_result = {
  id: '0b9e3c1e-8a51-4c33-9f0e-2f1b7f9d5a10',
  timestamp: '2024-05-01T10:00:00.123456789+00:00',
  remote_name: 'hostB',
  remote_ip: '10.0.0.2',
  upload_mbps: 941.5,
  download_mbps: 938.25,
  duration_secs: 10,
  latency_min_ms: 0.1,
  latency_avg_ms: 0.2,
  latency_max_ms: 0.4,
  latency_jitter_ms: 0.05,
};

describe('invoke', () => {
  it('sends the arguments and resolves with the decoded answer', async () => {
    const fake = create_fake_bridge();
    fake.handle('run_test', () => sample_result);
    fake.handle('get_history', () => []);
    fake.install();

    const args = { targetIp: '10.0.0.2', targetPort: 15201, remoteName: 'hostB', durationSecs: 10 };
    await expect(invoke('run_test', args)).resolves.toEqual(sample_result);
    // A command without arguments still sends an object, never undefined.
    await expect(invoke('get_history')).resolves.toEqual([]);
    expect(fake.calls).toEqual([
      { cmd: 'run_test', args },
      { cmd: 'get_history', args: {} },
    ]);
  });

  it.each([
    [
      'a plain text',
      'Upload connect failed: Connection refused',
      'Upload connect failed: Connection refused',
    ],
    ['an Error object', new Error('boom'), 'boom'],
    ['a JSON value', { code: 5 }, '{"code":5}'],
    ['nothing at all', undefined, 'unknown error'],
  ])(
    'rejects with a plain text when the native side rejects with %s',
    async (_what, reason, text) => {
      const native: NativeBridge = {
        invoke: () => Promise.reject(reason),
        listen: () => Promise.resolve(() => {}),
      };
      window.__KORIMBEL__ = native;
      const err = await invoke('get_peers').catch((e: unknown) => e);
      expect(err).toBe(text);
    },
  );

  it('rejects an unregistered command with a text naming it instead of resolving', async () => {
    const fake = create_fake_bridge();
    fake.install();
    const err = await invoke('export_csv').catch((e: unknown) => e);
    expect(err).toBe('command export_csv not found');
  });

  it('rejects a handler that throws with its text', async () => {
    const fake = create_fake_bridge();
    fake.handle('clear_history', () => {
      throw 'database is locked';
    });
    fake.install();
    await expect(invoke('clear_history')).rejects.toBe('database is locked');
  });

  it('rejects with a text when no native bridge is present', async () => {
    await expect(invoke('get_local_ip')).rejects.toBe(BRIDGE_MISSING);
    await expect(listen('test-phase', () => {})).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('listen', () => {
  it('delivers only its own event, and unlisten stops delivery at once', async () => {
    const fake = create_fake_bridge();
    fake.install();
    const got: BridgeEvent<unknown>[] = [];
    const unlisten = await listen('test-progress', (e) => got.push(e));
    await listen('test-phase', () => got.push({ event: 'wrong', payload: null }));
    expect(fake.listener_count('test-progress')).toBe(1);

    const point = { phase: 'upload' as const, elapsed_ms: 100, current_mbps: 12.5 };
    fake.push('test-progress', point);
    expect(got).toEqual([{ event: 'test-progress', payload: point }]);

    unlisten();
    unlisten(); // a second call is harmless
    fake.push('test-progress', point);
    expect(got).toHaveLength(1);
    expect(fake.listener_count('test-progress')).toBe(0);
  });

  it('drops a delivery that the native side makes after unlisten', async () => {
    // The native side may already have queued an emission when the page unlistens.
    let deliver: ((e: BridgeEvent) => void) | undefined;
    const native_unlisten = vi.fn();
    window.__KORIMBEL__ = {
      invoke: () => Promise.resolve(null),
      listen: (_event, handler) => {
        deliver = handler;
        return Promise.resolve(native_unlisten);
      },
    };
    const cb = vi.fn();
    const unlisten = await listen('peer-removed', cb);
    deliver!({ event: 'peer-removed', payload: 'a' });
    unlisten();
    deliver!({ event: 'peer-removed', payload: 'b' });
    expect(cb).toHaveBeenCalledTimes(1);
    expect(cb).toHaveBeenCalledWith({ event: 'peer-removed', payload: 'a' });
    expect(native_unlisten).toHaveBeenCalledTimes(1);
  });

  it('rejects with a text when the registration fails', async () => {
    window.__KORIMBEL__ = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.reject(new Error('listen refused')),
    };
    await expect(listen('peer-discovered', () => {})).rejects.toBe('listen refused');
  });
});

describe('hold_listener', () => {
  // A view may go before, or after, its registration is in place.
  it.each([
    ['after the registration is in place', false],
    ['while the registration is still under way', true],
  ])(
    'removes the listener when released %s, and delivers nothing afterwards',
    async (_when, late) => {
      const fake = create_fake_bridge();
      fake.install();
      const release_listen = late ? fake.hold_listen('peer-removed') : () => {};
      const got: string[] = [];
      const held = hold_listener('peer-removed', (e) => got.push(e.payload));
      if (!late) {
        await held.ready;
        fake.push('peer-removed', 'a');
        expect(got).toEqual(['a']);
      }
      held.release();
      release_listen();
      await held.ready;
      expect(fake.listener_count('peer-removed')).toBe(0);
      expect(fake.trace).toEqual([
        'listen peer-removed',
        'listening peer-removed',
        'unlisten peer-removed',
      ]);
      fake.push('peer-removed', 'b');
      held.release(); // a second call is harmless
      expect(got).toEqual(late ? [] : ['a']);
    },
  );

  it('drops an emission that the native side delivers between release and a late registration', async () => {
    let deliver: ((e: BridgeEvent) => void) | undefined;
    let registered!: (u: () => void) => void;
    const native_unlisten = vi.fn();
    window.__KORIMBEL__ = {
      invoke: () => Promise.resolve(null),
      listen: (_event, handler) => {
        deliver = handler;
        return new Promise((resolve) => (registered = resolve));
      },
    };
    const cb = vi.fn();
    const held = hold_listener('test-phase', cb);
    held.release();
    deliver!({ event: 'test-phase', payload: 'upload' });
    registered(native_unlisten);
    await held.ready;
    expect(cb).not.toHaveBeenCalled();
    expect(native_unlisten).toHaveBeenCalledTimes(1);
  });

  it('rejects ready with the text of a failed registration', async () => {
    window.__KORIMBEL__ = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.reject(new Error('listen refused')),
    };
    const held = hold_listener('test-progress', () => {});
    await expect(held.ready).rejects.toBe('listen refused');
    held.release();
  });
});
