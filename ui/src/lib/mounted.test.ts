import { describe, expect, test } from 'vitest';
import { keepListed, touchMounted } from './mounted';
import { acknowledge, clientStatus, idleAfterMs, parseAcks } from './status';
import type { Session } from './types';

describe('touchMounted', () => {
  test('eleven sessions shown one after another leave ten, the first dropped', () => {
    let m: string[] = [];
    for (let i = 1; i <= 11; i++) m = touchMounted(m, [`s${i}`], new Set([`s${i}`]));
    expect(m).toEqual(['s2', 's3', 's4', 's5', 's6', 's7', 's8', 's9', 's10', 's11']);
  });

  test('a pinned view is never dropped', () => {
    let m: string[] = [];
    for (let i = 1; i <= 11; i++) m = touchMounted(m, [`s${i}`], new Set([`s${i}`, 's1']));
    expect(m).toContain('s1');
    expect(m).not.toContain('s2');
    expect(m).toHaveLength(10);
  });

  test('showing again moves to the recent end', () => {
    expect(touchMounted(['a', 'b', 'c'], ['a'], new Set(), 3)).toEqual(['b', 'c', 'a']);
  });

  test('views of sessions no longer listed are unmounted', () => {
    const m = ['a', 'b', 'c'];
    expect(keepListed(m, new Set(['a', 'c']))).toEqual(['a', 'c']);
    expect(keepListed(m, new Set(['a', 'b', 'c']))).toBe(m);
  });
});

describe('clientStatus', () => {
  const s = (status: string, last_output = '2026-01-01T00:00:10Z') => ({ status, last_output }) as Session;
  const t10 = Date.parse('2026-01-01T00:00:10Z');
  test.each([
    { name: 'dead as reported', x: s('dead'), onScreen: true, ack: undefined, now: t10, want: 'dead' },
    { name: 'working as reported', x: s('working'), onScreen: false, ack: undefined, now: t10, want: 'working' },
    { name: 'on screen reads waiting', x: s('idle'), onScreen: true, ack: { leftAt: t10, forOutput: t10 }, now: t10, want: 'waiting' },
    { name: 'looked at, nothing new', x: s('idle'), onScreen: false, ack: { leftAt: t10, forOutput: t10 }, now: t10 + 1000, want: 'standby' },
    { name: 'idle after ten minutes', x: s('idle'), onScreen: false, ack: { leftAt: t10, forOutput: t10 }, now: t10 + idleAfterMs + 1, want: 'idle' },
    { name: 'printed since', x: s('waiting', '2026-01-01T00:00:11Z'), onScreen: false, ack: { leftAt: t10, forOutput: t10 }, now: t10 + 5, want: 'waiting' },
    { name: 'never looked at', x: s('idle'), onScreen: false, ack: undefined, now: t10, want: 'waiting' },
  ])('$name', ({ x, onScreen, ack, now, want }) => {
    expect(clientStatus(x, onScreen, ack, now)).toBe(want);
  });
});

describe('acknowledgements with a clock', () => {
  const t0 = Date.parse('2026-01-01T00:00:00Z');
  const s = (id: string, status: string, last_output: string) => ({ id, status, last_output }) as Session;
  test('looked at and left: Waiting, Idle after ten minutes, Needs you on new output, and the same after a reload', () => {
    const a = s('a', 'idle', '2026-01-01T00:00:00Z');
    let acks = acknowledge({}, [a], new Set(['a']), t0 + 1000);
    expect(acks).toEqual({ a: { leftAt: t0 + 1000, forOutput: t0 } });
    const reloaded = parseAcks(JSON.stringify(acks));
    for (const k of [acks, reloaded]) {
      expect(clientStatus(a, false, k.a, t0 + 2000)).toBe('standby');
      expect(clientStatus(a, false, k.a, t0 + 1000 + idleAfterMs)).toBe('standby');
      expect(clientStatus(a, false, k.a, t0 + 1001 + idleAfterMs)).toBe('idle');
      expect(clientStatus({ ...a, last_output: '2026-01-01T00:00:05Z' }, false, k.a, t0 + 3000)).toBe('waiting');
    }
    acks = acknowledge(acks, [], new Set(), t0);
    expect(acks).toEqual({});
  });
  test.each([
    ['working is not acknowledged', 'working', {}],
    ['dead is not acknowledged', 'dead', {}],
    ['waiting is', 'waiting', { a: { leftAt: t0, forOutput: 0 } }],
  ])('%s', (_, status, want) => {
    expect(acknowledge({}, [s('a', status, 'garbage')], new Set(['a']), t0)).toEqual(want);
  });
  test('nothing to change keeps the same object', () => {
    const acks = { a: { leftAt: 1, forOutput: 1 } };
    expect(acknowledge(acks, [], new Set(['a']), t0)).toBe(acks);
  });
});
