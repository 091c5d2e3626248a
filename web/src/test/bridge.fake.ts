// A stand-in for the native bridge in page tests: answers come from handlers the test installs,
// and events are pushed by the test. Answers and payloads go through JSON as they would natively.

import type { BridgeEvent, Commands, Events, NativeBridge, Unlisten } from '../bridge';
import { error_text } from '../bridge';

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
  /**
   * Everything the page asked, in order: "invoke <command>", "listen <event>" when a registration
   * is asked for, "listening <event>" when it is in place, "unlisten <event>".
   */
  readonly trace: string[];
  handle<K extends keyof Commands>(name: K, fn: Handler<K>): void;
  /** Delivers one emission to every listener of the event, synchronously. */
  push<K extends keyof Events>(name: K, payload: Events[K]): void;
  listener_count(name: keyof Events): number;
  /**
   * Holds every registration for the event asked from now on until the returned function is
   * called, as a slow native side would.
   */
  hold_listen(name: keyof Events): () => void;
  install(): void;
  uninstall(): void;
}

const through_json = (v: unknown): unknown =>
  v === undefined ? null : JSON.parse(JSON.stringify(v));

export function not_found_text(cmd: string): string {
  return `command ${cmd} not found`;
}

export function create_fake_bridge(): FakeBridge {
  const handlers = new Map<string, (args: unknown) => unknown>();
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  const calls: FakeCall[] = [];
  const trace: string[] = [];
  const holds = new Map<string, Promise<void>>();

  const native: NativeBridge = {
    async invoke(cmd, args) {
      const sent = through_json(args);
      calls.push({ cmd, args: sent });
      trace.push(`invoke ${cmd}`);
      const fn = handlers.get(cmd);
      if (!fn) throw not_found_text(cmd);
      try {
        return through_json(await fn(sent));
      } catch (reason) {
        throw error_text(reason);
      }
    },
    async listen(event, handler) {
      trace.push(`listen ${event}`);
      const gate = holds.get(event);
      if (gate) await gate;
      // A fresh wrapper per registration, so one handler registered twice is two listeners.
      const entry = (e: BridgeEvent) => handler(e);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(entry);
      trace.push(`listening ${event}`);
      const unlisten: Unlisten = () => {
        if (listeners.get(event)?.delete(entry)) trace.push(`unlisten ${event}`);
      };
      return unlisten;
    },
  };

  return {
    native,
    calls,
    trace,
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
    hold_listen(name) {
      let release!: () => void;
      holds.set(name, new Promise<void>((resolve) => (release = resolve)));
      return () => {
        holds.delete(name);
        release();
      };
    },
    install() {
      window.__KORIMBEL__ = native;
    },
    uninstall() {
      delete window.__KORIMBEL__;
    },
  };
}
