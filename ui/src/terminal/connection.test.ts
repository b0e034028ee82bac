import { describe, expect, test } from 'vitest';
import { Backoff, ConnectionMachine, OpeningQueue, maxOpeningQueue, roleFromPrimaryChanged, roleFromViewer, type OnClose, type OnFrame, type OnText } from './connection';
import { outputFrame as frame } from '../lib/receive.testing';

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

const json = (m: unknown) => JSON.stringify(m);

type CloseStep = 'open' | 'newer' | 'abandon' | 'exit' | 'error' | 'stop' | 'retry' | 'dispose';

function takeStep(m: ConnectionMachine, gen: number, step: CloseStep): void {
  switch (step) {
    case 'open':
      expect(m.opened(gen)).toBe('live');
      return;
    case 'newer':
      m.begin();
      return;
    case 'abandon':
      m.abandon();
      return;
    case 'exit':
      m.text(gen, json({ type: 'exit' }));
      return;
    case 'error':
      m.text(gen, json({ type: 'error', data: 'no such directory' }));
      return;
    case 'stop':
      m.stop();
      return;
    case 'retry':
      m.retry();
      return;
    case 'dispose':
      m.dispose();
  }
}

describe('ConnectionMachine', () => {
  // Each case fails `before` attempts in a row, begins the attempt under test, takes the steps and
  // then closes that attempt.
  test.each<[string, number, CloseStep[], OnClose]>([
    ['first failure waits a second', 0, [], { kind: 'retry', waitMs: 1000 }],
    ['the fourth failure in a row waits 8 s', 3, [], { kind: 'retry', waitMs: 8000 }],
    ['the fifth failure in a row gives up', 4, [], { kind: 'lost' }],
    ['an open starts the back-off over', 4, ['open'], { kind: 'retry', waitMs: 1000 }],
    ['an older attempt is stale', 0, ['newer'], { kind: 'ignore', why: 'stale' }],
    ['a socket dropped on purpose is stale', 0, ['abandon'], { kind: 'ignore', why: 'stale' }],
    ['after the session exited', 0, ['exit'], { kind: 'ignore', why: 'stopped' }],
    ['after the session failed to start', 0, ['error'], { kind: 'ignore', why: 'stopped' }],
    ['after the view stopped it', 0, ['stop'], { kind: 'ignore', why: 'stopped' }],
    ['try again after an exit reconnects with a fresh back-off', 3, ['exit', 'retry'], { kind: 'retry', waitMs: 1000 }],
    ['after the view is gone', 0, ['dispose'], { kind: 'ignore', why: 'disposed' }],
  ])('close: %s', (_n, before, steps, want) => {
    const m = new ConnectionMachine();
    for (let i = 0; i < before; i++) m.closed(m.begin()!);
    const gen = m.begin()!;
    for (const step of steps) takeStep(m, gen, step);
    expect(m.closed(gen)).toEqual(want);
  });

  test('open: live for the current attempt, nothing for an older one, close once the view is gone', () => {
    const m = new ConnectionMachine();
    const old = m.begin()!;
    const gen = m.begin()!;
    expect(m.opened(old)).toBe('stale');
    expect(m.opened(gen)).toBe('live');
    m.dispose();
    expect(m.opened(gen)).toBe('close');
    expect(m.begin()).toBeUndefined();
  });

  test.each<[string, number, Uint8Array, OnFrame, number]>([
    ['short message', 4, new Uint8Array(7), { kind: 'none' }, 4],
    ['duplicate', 4, frame(4n, 'x'), { kind: 'none' }, 4],
    ['older', 4, frame(2n, 'x'), { kind: 'none' }, 4],
    ['next in line', 4, frame(5n, 'x'), { kind: 'write', seq: 5, gap: false, data: new TextEncoder().encode('x') }, 5],
    ['after a gap', 4, frame(7n, 'x'), { kind: 'write', seq: 7, gap: true, data: new TextEncoder().encode('x') }, 7],
    ['first after a fresh start', 0, frame(1000n, 'x'), { kind: 'write', seq: 1000, gap: false, data: new TextEncoder().encode('x') }, 1000],
    ['number too large to hold', 4, frame(2n ** 60n), { kind: 'reset' }, 0],
  ])('frame: %s', (_n, start, msg, want, lastSeq) => {
    const m = new ConnectionMachine();
    const gen = m.begin()!;
    if (start) m.frame(gen, frame(BigInt(start), 'x'));
    expect(m.frame(gen, msg)).toEqual(want);
    expect(m.lastSeq).toBe(lastSeq);
  });

  test('frames and messages of an older attempt change nothing', () => {
    const m = new ConnectionMachine();
    const old = m.begin()!;
    m.begin();
    expect(m.frame(old, frame(9n, 'x'))).toEqual({ kind: 'none' });
    expect(m.text(old, json({ type: 'exit' }))).toEqual({ kind: 'none' });
    expect(m.lastSeq).toBe(0);
  });

  test.each<[string, string, OnText]>([
    ['exit', json({ type: 'exit', code: 0 }), { kind: 'exit' }],
    ['error with a folder', json({ type: 'error', data: 'cannot start', dir: '/nope' }), { kind: 'failed', message: 'cannot start', dir: '/nope' }],
    ['error without a folder', json({ type: 'error', data: 'cannot start', dir: '' }), { kind: 'failed', message: 'cannot start', dir: undefined }],
    ['error without a text', json({ type: 'error' }), { kind: 'failed', message: '', dir: undefined }],
    ['resync', json({ type: 'resync_required' }), { kind: 'resync' }],
    ['viewer, primary', json({ type: 'viewer', id: 'v1', role: 'primary' }), { kind: 'role', change: roleFromViewer('primary'), refit: false }],
    ['viewer, another', json({ type: 'viewer', id: 'v1', role: 'viewer' }), { kind: 'role', change: roleFromViewer('viewer'), refit: false }],
    ['primary changed to nobody', json({ type: 'primary_changed', id: '' }), { kind: 'role', change: roleFromPrimaryChanged('', ''), refit: true }],
    ['unknown type', json({ type: 'hello' }), { kind: 'none' }],
    ['not JSON', 'exit', { kind: 'none' }],
    ['null', 'null', { kind: 'none' }],
    ['a number', '5', { kind: 'none' }],
  ])('text: %s', (_n, raw, want) => {
    const m = new ConnectionMachine();
    expect(m.text(m.begin()!, raw)).toEqual(want);
  });

  test('a resync forgets the position; the next connection asks from the start', () => {
    const m = new ConnectionMachine();
    const gen = m.begin()!;
    m.frame(gen, frame(41n, 'x'));
    expect(m.query(undefined)).toBe('last_seq=41');
    expect(m.text(gen, json({ type: 'resync_required' }))).toEqual({ kind: 'resync' });
    expect(m.lastSeq).toBe(0);
    expect(m.query(undefined)).toBe('last_seq=0');
  });

  test('the viewer message names this view: primary_changed to it makes it primary, to another passive', () => {
    const m = new ConnectionMachine();
    const gen = m.begin()!;
    m.text(gen, json({ type: 'viewer', id: 'me', role: 'viewer', ring: 'r7' }));
    expect(m.text(gen, json({ type: 'primary_changed', id: 'me' }))).toEqual({ kind: 'role', change: { role: 'primary', passiveLater: false, claim: false }, refit: true });
    expect(m.text(gen, json({ type: 'primary_changed', id: 'you' }))).toEqual({ kind: 'role', change: { role: 'passive', passiveLater: false, claim: false }, refit: true });
    // The ring outlives the connection: the next one names it.
    expect(m.query({ cols: 80, rows: 24 })).toBe('last_seq=0&cols=80&rows=24&ring=r7');
  });
});
