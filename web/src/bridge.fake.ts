// A stand-in for the native bridge in page tests: answers come from handlers the test installs,
// and events are pushed by the test. Answers and payloads go through JSON as they would natively.

import type { BridgeEvent, Commands, Events, NativeBridge, Unlisten } from './bridge';
import { error_text } from './bridge';

type Handler<K extends keyof Commands> = (
  args: Commands[K]['args'],
) => Commands[K]['answer'] | Promise<Commands[K]['answer']>;

export interface FakeCall {
  cmd: string;
  args: unknown;
}

export interface FakeBridge {
  readonly native: NativeBridge;
  readonly calls: FakeCall[];
  handle<K extends keyof Commands>(name: K, fn: Handler<K>): void;
  /** Delivers one emission to every listener of the event, synchronously. */
  push<K extends keyof Events>(name: K, payload: Events[K]): void;
  listener_count(name: keyof Events): number;
  install(): void;
  uninstall(): void;
}

const through_json = (v: unknown): unknown => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

export function not_found_text(cmd: string): string {
  return `command ${cmd} not found`;
}

export function create_fake_bridge(): FakeBridge {
  const handlers = new Map<string, (args: unknown) => unknown>();
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  const calls: FakeCall[] = [];

  const native: NativeBridge = {
    async invoke(cmd, args) {
      const sent = through_json(args);
      calls.push({ cmd, args: sent });
      const fn = handlers.get(cmd);
      if (!fn) throw not_found_text(cmd);
      try {
        return through_json(await fn(sent));
      } catch (reason) {
        throw error_text(reason);
      }
    },
    async listen(event, handler) {
      // A fresh wrapper per registration, so one handler registered twice is two listeners.
      const entry = (e: BridgeEvent) => handler(e);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(entry);
      const unlisten: Unlisten = () => {
        listeners.get(event)?.delete(entry);
      };
      return unlisten;
    },
  };

  return {
    native,
    calls,
    handle(name, fn) {
      handlers.set(name, fn as (args: unknown) => unknown);
    },
    push(name, payload) {
      for (const entry of [...(listeners.get(name) ?? [])]) {
        entry({ event: name, payload: through_json(payload) });
      }
    },
    listener_count(name) {
      return listeners.get(name)?.size ?? 0;
    },
    install() {
      window.__KORIMBEL__ = native;
    },
    uninstall() {
      delete window.__KORIMBEL__;
    },
  };
}
