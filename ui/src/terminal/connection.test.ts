import { describe, expect, test } from 'vitest';
import { Backoff, OpeningQueue, maxOpeningQueue, roleFromPrimaryChanged, roleFromViewer } from './connection';

describe('Backoff', () => {
  test('waits double up to 16 s, gives up at the fifth failure in a row, and starts over on open', () => {
    const b = new Backoff();
    expect([b.closed(), b.closed(), b.closed(), b.closed()]).toEqual([1000, 2000, 4000, 8000].map((waitMs) => ({ kind: 'retry', waitMs })));
    expect(b.closed()).toEqual({ kind: 'lost' });
    b.opened();
    expect(b.closed()).toEqual({ kind: 'retry', waitMs: 1000 });
  });

  test('the delay stops at 16 s', () => {
    const b = new Backoff();
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      // Counting failures apart, as if each attempt failed on its own.
      b.failures = 0;
      const r = b.closed();
      if (r.kind === 'retry') waits.push(r.waitMs);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 16000, 16000]);
  });
});

describe('OpeningQueue', () => {
  test('keeps the newest 200 in order', () => {
    const q = new OpeningQueue<number>();
    for (let i = 0; i < maxOpeningQueue + 5; i++) q.push(i);
    const out = q.drain();
    expect(out.length).toBe(maxOpeningQueue);
    expect(out[0]).toBe(5);
    expect(out[out.length - 1]).toBe(maxOpeningQueue + 4);
    expect(q.length).toBe(0);
  });
});

describe('roles', () => {
  test.each([
    ['viewer primary', roleFromViewer('primary'), { role: 'primary', passiveLater: false, claim: false }],
    ['viewer other', roleFromViewer('viewer'), { role: 'undecided', passiveLater: true, claim: false }],
    ['nobody primary', roleFromPrimaryChanged('', 'me'), { role: 'undecided', passiveLater: false, claim: true }],
    ['we are primary', roleFromPrimaryChanged('me', 'me'), { role: 'primary', passiveLater: false, claim: false }],
    ['another is primary', roleFromPrimaryChanged('you', 'me'), { role: 'passive', passiveLater: false, claim: false }],
  ])('%s', (_n, got, want) => {
    expect(got).toEqual(want);
  });
});
