import { describe, expect, test } from 'vitest';
import { paneCount, readSlots, resolvePanes, templateFor } from './layouts';
import type { Group, Session } from './types';

const session = (id: string, group_id = ''): Session =>
  ({ id, group_id, title: id, command: '', kind: 'terminal', url: '' }) as Session;
const group = (id: string): Group => ({ id, name: id }) as Group;

describe('templateFor', () => {
  test.each([
    { id: 'split-h', slots: ['l', 'r'], cols: 2, rows: 1 },
    { id: '1-3', slots: ['t', 'bl', 'bc', 'br'], cols: 3, rows: 2 },
    { id: 'grid-2x3', slots: ['r1c1', 'r1c2', 'r2c1', 'r2c2', 'r3c1', 'r3c2'], cols: 2, rows: 3 },
  ])('$id', ({ id, slots, cols, rows }) => {
    const t = templateFor(id)!;
    expect(t.slots.map((s) => s.key)).toEqual(slots);
    expect([t.cols, t.rows]).toEqual([cols, rows]);
  });

  test('wide slots span columns', () => {
    const top = templateFor('1-3')!.slots[0];
    expect([top.col, top.colEnd, top.row]).toEqual([1, 3, 1]);
  });

  test('generic grid labels', () => {
    const t = templateFor('grid-3x2')!;
    expect(t.label).toBe('3 x 2');
    expect(t.slots[5]).toMatchObject({ key: 'r2c3', label: 'Row 2, column 3', col: 3, row: 2 });
  });

  test('grid-12x12 has 144 panes', () => {
    expect(templateFor('grid-12x12')!.slots).toHaveLength(144);
  });

  test.each(['grid-13x2', 'grid-0x2', 'grid-2x', 'grid-2x2 ', 'grid-+2x2', 'grid-2.0x2', 'Grid-2x2', 'split', ''])(
    'unknown template %j',
    (id) => {
      expect(templateFor(id)).toBeUndefined();
    },
  );

  test('pane count falls back to cols times rows', () => {
    expect(paneCount('2-1', 9, 9)).toBe(3);
    expect(paneCount('gone', 3, 2)).toBe(6);
  });
});

describe('readSlots', () => {
  test('plain id, group with selection, unknown kind', () => {
    const got = readSlots(
      JSON.stringify({ tl: 's1', tr: { kind: 'group', id: 'g1', selected: 's2' }, bl: { kind: 'browser', id: 'x' } }),
    );
    expect(got).toEqual({ tl: { kind: 'session', id: 's1' }, tr: { kind: 'group', id: 'g1', selected: 's2' } });
  });

  test.each([
    ['empty text', ''],
    ['invalid JSON', '{"a":'],
    ['array', '["s1"]'],
    ['string', '"s1"'],
    ['null', 'null'],
  ])('%s reads as no slots', (_, text) => {
    expect(readSlots(text)).toEqual({});
  });

  test('entries without a usable id are dropped', () => {
    const got = readSlots(
      JSON.stringify({ a: '', b: { kind: 'session' }, c: { kind: 'session', id: '' }, d: { kind: 'group', id: 7 }, e: 5, f: null, g: { kind: 'session', id: 's' } }),
    );
    expect(got).toEqual({ g: { kind: 'session', id: 's' } });
  });
});

describe('resolvePanes', () => {
  const sessions = [session('a', 'g'), session('b', 'g'), session('c', 'g'), session('d')];
  const groups = [group('g')];

  test('session panes come first; group pane skips what they show', () => {
    const panes = resolvePanes(
      templateFor('grid-4')!,
      { tl: { kind: 'group', id: 'g', selected: 'a' }, tr: { kind: 'session', id: 'a' }, bl: { kind: 'session', id: 'gone' } },
      sessions,
      groups,
    );
    expect(panes.map((p) => p.kind)).toEqual(['group', 'session', 'empty', 'empty']);
    const g = panes[0];
    if (g.kind !== 'group') throw new Error('expected a group pane');
    expect(g.tabs.map((t) => t.id)).toEqual(['a', 'b', 'c']);
    expect(g.shown?.id).toBe('b');
    expect(panes.map((p) => p.number)).toEqual([1, 2, 3, 4]);
  });

  test('selected tab is shown when free', () => {
    const panes = resolvePanes(templateFor('split-h')!, { l: { kind: 'group', id: 'g', selected: 'c' } }, sessions, groups);
    expect(panes[0].kind === 'group' && panes[0].shown?.id).toBe('c');
  });

  test('two panes of one group share out its sessions', () => {
    const panes = resolvePanes(
      templateFor('split-h')!,
      { l: { kind: 'group', id: 'g' }, r: { kind: 'group', id: 'g', selected: 'a' } },
      sessions,
      groups,
    );
    expect(panes.map((p) => (p.kind === 'group' ? p.shown?.id : undefined))).toEqual(['a', 'b']);
  });

  test('group with every session elsewhere shows none', () => {
    const panes = resolvePanes(
      templateFor('1-3')!,
      readSlots(JSON.stringify({ t: { kind: 'group', id: 'g' }, bl: 'a', bc: 'b', br: 'c' })),
      sessions,
      groups,
    );
    expect(panes[0].kind === 'group' && panes[0].shown).toBeUndefined();
  });

  test('missing group leaves the slot empty', () => {
    const panes = resolvePanes(templateFor('split-v')!, { t: { kind: 'group', id: 'nope' } }, sessions, groups);
    expect(panes[0].kind).toBe('empty');
  });

  test('slot keys not in the template are ignored', () => {
    const panes = resolvePanes(templateFor('split-v')!, { zz: { kind: 'session', id: 'd' } }, sessions, groups);
    expect(panes.every((p) => p.kind === 'empty')).toBe(true);
  });
});
