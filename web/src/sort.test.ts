// The History order: texts by code units, numbers as numbers, ties newest first both ways.
import { describe, expect, it } from 'vitest';
import type { TestResult } from './bridge';
import { sorted_order } from './sort';
import { result } from './test/util';

// Newest first, as the native listing gives them.
const records: TestResult[] = [
  result({
    id: 'a',
    timestamp: '2024-05-03T00:00:00+00:00',
    remote_name: 'alpha',
    remote_ip: '10.0.0.9',
    upload_mbps: 50,
  }),
  result({
    id: 'b',
    timestamp: '2024-05-02T00:00:00+00:00',
    remote_name: 'Zed',
    remote_ip: '10.0.0.10',
    upload_mbps: 70,
  }),
  result({
    id: 'c',
    timestamp: '2024-05-01T00:00:00+00:00',
    remote_name: 'beta',
    remote_ip: '10.0.0.1',
    upload_mbps: 50,
  }),
];
type Field = 'timestamp' | 'remote_name' | 'remote_ip' | 'upload_mbps' | 'download_mbps';
const ids = (key: Field, asc: boolean, list = records) =>
  sorted_order(
    list.map((r) => r[key]),
    asc,
  ).map((i) => list[i].id);

describe('sorted_order', () => {
  it.each<[string, Field, boolean, string[]]>([
    ['date descending (the default)', 'timestamp', false, ['a', 'b', 'c']],
    ['date ascending', 'timestamp', true, ['c', 'b', 'a']],
    ['names by code units: Zed before alpha', 'remote_name', true, ['b', 'a', 'c']],
    ['addresses as text: 10.0.0.10 before 10.0.0.9', 'remote_ip', true, ['c', 'b', 'a']],
    ['equal uploads stay newest first, descending', 'upload_mbps', false, ['b', 'a', 'c']],
    ['equal uploads stay newest first, ascending', 'upload_mbps', true, ['a', 'c', 'b']],
  ])('%s', (_what, key, asc, expected) => {
    expect(ids(key, asc)).toEqual(expected);
  });

  it('compares numbers as numbers, not as text', () => {
    const list = [result({ id: 'nine', upload_mbps: 9 }), result({ id: 'ten', upload_mbps: 10 })];
    expect(ids('upload_mbps', true, list)).toEqual(['nine', 'ten']);
  });

  it('puts a missing number below every other value', () => {
    const list = [
      result({ id: 'one', download_mbps: 1 }),
      result({ id: 'none', download_mbps: null as unknown as number }),
      result({ id: 'zero', download_mbps: 0 }),
    ];
    expect(ids('download_mbps', true, list)).toEqual(['none', 'zero', 'one']);
    expect(ids('download_mbps', false, list)).toEqual(['one', 'zero', 'none']);
  });

  it('leaves the values themselves in their order', () => {
    const values = records.map((r) => r.remote_name);
    sorted_order(values, true);
    expect(values).toEqual(['alpha', 'Zed', 'beta']);
  });
});
