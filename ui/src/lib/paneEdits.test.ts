import { describe, expect, test } from 'vitest';
import type { Slots } from './layouts';
import { movePane, selectTab, showGroup, showSession, SlotWriter, unload } from './paneEdits';

const S = (id: string) => ({ kind: 'session' as const, id });
const G = (id: string, selected?: string) => ({ kind: 'group' as const, id, ...(selected ? { selected } : {}) });

describe('pane edits', () => {
  test.each<[string, Slots, (s: Slots) => Slots, Slots]>([
    ['show a session in an empty slot', {}, (s) => showSession(s, 'tl', 'a'), { tl: S('a') }],
    ['show a session moves it out of its other slot', { tl: S('a'), tr: S('b') }, (s) => showSession(s, 'br', 'a'), { tr: S('b'), br: S('a') }],
    ['show a session replaces what the slot held', { tl: G('g') }, (s) => showSession(s, 'tl', 'a'), { tl: S('a') }],
    ['show a session clears a group pane that selected it', { tl: G('g', 'a') }, (s) => showSession(s, 'tr', 'a'), { tl: G('g'), tr: S('a') }],
    ['show a group drops its other entry', { tl: G('g'), tr: S('a') }, (s) => showGroup(s, 'tr', 'g'), { tr: G('g') }],
    ['show a group keeps other groups', { tl: G('h') }, (s) => showGroup(s, 'tr', 'g'), { tl: G('h'), tr: G('g') }],
    ['select a tab', { tl: G('g') }, (s) => selectTab(s, 'tl', 'a'), { tl: G('g', 'a') }],
    ['select a tab a session pane shows takes it from there', { tl: G('g'), tr: S('a') }, (s) => selectTab(s, 'tl', 'a'), { tl: G('g', 'a') }],
    ['select a tab already selected and free changes nothing', { tl: G('g', 'a') }, (s) => selectTab(s, 'tl', 'a'), { tl: G('g', 'a') }],
    ['select a tab already selected but shown elsewhere', { tl: G('g', 'a'), br: S('a') }, (s) => selectTab(s, 'tl', 'a'), { tl: G('g', 'a') }],
    ['select a tab in a slot without a group does nothing', { tl: S('b') }, (s) => selectTab(s, 'tl', 'a'), { tl: S('b') }],
    ['move exchanges two panes', { tl: S('a'), tr: G('g') }, (s) => movePane(s, 'tl', 'tr'), { tl: G('g'), tr: S('a') }],
    ['move into an empty slot', { tl: S('a') }, (s) => movePane(s, 'tl', 'br'), { br: S('a') }],
    ['move onto itself', { tl: S('a') }, (s) => movePane(s, 'tl', 'tl'), { tl: S('a') }],
    ['unload', { tl: S('a'), tr: S('b') }, (s) => unload(s, 'tl'), { tr: S('b') }],
    ['unload an empty slot', { tr: S('b') }, (s) => unload(s, 'tl'), { tr: S('b') }],
  ])('%s', (_, before, edit, after) => {
    const copy = JSON.stringify(before);
    expect(edit(before)).toEqual(after);
    expect(JSON.stringify(before)).toBe(copy);
  });

  test('an edit that changes nothing returns the same object', () => {
    const s = { tl: G('g', 'a') };
    expect(selectTab(s, 'tl', 'a')).toBe(s);
    expect(unload(s, 'br')).toBe(s);
  });
});

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('SlotWriter', () => {
  test('edits made while a write is pending start from the newest state and go out one at a time, in order', async () => {
    const writes: { slots: Slots; done: ReturnType<typeof deferred> }[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    const w = new SlotWriter((_, slots) => {
      const done = deferred();
      writes.push({ slots, done });
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      return done.promise.finally(() => inFlight--);
    });
    const fetched: Slots = { tl: S('a') };
    expect(w.apply('L', fetched, (s) => showSession(s, 'tr', 'b'))).toEqual({ tl: S('a'), tr: S('b') });
    // The fetched state is stale now; the second edit must still see b in tr.
    expect(w.apply('L', fetched, (s) => showGroup(s, 'bl', 'g'))).toEqual({ tl: S('a'), tr: S('b'), bl: G('g') });
    expect(w.apply('L', fetched, (s) => movePane(s, 'tl', 'br'))).toEqual({ tr: S('b'), bl: G('g'), br: S('a') });
    expect(w.local('L')).toEqual({ tr: S('b'), bl: G('g'), br: S('a') });

    await Promise.resolve();
    expect(writes).toHaveLength(1);
    expect(writes[0].slots).toEqual({ tl: S('a'), tr: S('b') });
    writes[0].done.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toHaveLength(2);
    expect(writes[1].slots).toEqual({ tl: S('a'), tr: S('b'), bl: G('g') });
    // A failed write does not stop the ones after it.
    writes[1].done.reject(new Error('PUT failed'));
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toHaveLength(3);
    writes[2].done.resolve();
    await w.settled('L');
    expect(maxInFlight).toBe(1);
    expect(writes.map((x) => x.slots)).toEqual([
      { tl: S('a'), tr: S('b') },
      { tl: S('a'), tr: S('b'), bl: G('g') },
      { tr: S('b'), bl: G('g'), br: S('a') },
    ]);
  });

  test('the local state stays until a fetch begun after the last write has answered', async () => {
    const w = new SlotWriter(() => Promise.resolve());
    const early = w.fetchStarted();
    w.apply('L', {}, (s) => showSession(s, 'tl', 'a'));
    await w.settled('L');
    w.fetched(early);
    expect(w.local('L')).toEqual({ tl: S('a') });
    const late = w.fetchStarted();
    w.fetched(late);
    expect(w.local('L')).toBeUndefined();
  });

  test('layouts are written independently', async () => {
    const order: string[] = [];
    const hold = deferred();
    const w = new SlotWriter(async (id) => {
      order.push(id);
      if (id === 'A') await hold.promise;
    });
    w.apply('A', {}, (s) => showSession(s, 'tl', 'a'));
    w.apply('B', {}, (s) => showSession(s, 'tl', 'b'));
    await w.settled('B');
    expect(order).toEqual(['A', 'B']);
    hold.resolve();
    await w.settled('A');
  });

  test('an edit that changes nothing writes nothing', async () => {
    let writes = 0;
    const w = new SlotWriter(async () => {
      writes++;
    });
    w.apply('L', { tl: S('a') }, (s) => unload(s, 'br'));
    await w.settled('L');
    expect(writes).toBe(0);
    expect(w.local('L')).toBeUndefined();
  });
});
