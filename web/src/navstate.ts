// The state that rides on a history entry between views, read back defensively: an entry may
// come from an older page or carry nothing at all.
import type { Peer, TestResult } from './bridge';
import type { ChartPoint } from './chart';

export interface TestState {
  peer: Peer;
  duration: number;
}

export interface ResultsState {
  result: TestResult;
  chartData: ChartPoint[];
}

function record(x: unknown): Record<string, unknown> | undefined {
  return typeof x === 'object' && x !== null ? (x as Record<string, unknown>) : undefined;
}

export function read_test_state(state: unknown): TestState | undefined {
  const s = record(state);
  const peer = record(s?.peer);
  if (!s || !peer) return undefined;
  return { peer: peer as unknown as Peer, duration: s.duration as number };
}

export function read_results_state(state: unknown): ResultsState | undefined {
  const s = record(state);
  const result = record(s?.result);
  if (!s || !result) return undefined;
  const chartData = Array.isArray(s.chartData) ? (s.chartData as ChartPoint[]) : [];
  return { result: result as unknown as TestResult, chartData };
}
