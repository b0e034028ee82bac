import { describe, expect, test } from 'vitest';
import { acceptsDrag, dropEdit, dropSide, groupType, readDragged, reorderIds, sessionType, slotType, type Dragged } from './dropRules';
import { resolvePanes, templateFor, type Slots } from './layouts';
import type { Group, Session } from './types';

const sess = (id: string, group_id = '') => ({ id, group_id, title: id, command: 'sh', kind: 'terminal', url: '' }) as Session;
const grp = (id: string) => ({ id, name: id }) as Group;
const sessions = [sess('a', 'g'), sess('b', 'g'), sess('c'), sess('d', 'h')];
const groups = [grp('g'), grp('h')];
const groupOf = (id: string) => sessions.find((s) => s.id === id)?.group_id;
const S = (id: string) => ({ kind: 'session' as const, id });
const G = (id: string, selected?: string) => ({ kind: 'group' as const, id, ...(selected ? { selected } : {}) });

function drop(d: Dragged, target: string, slots: Slots): Slots {
  const panes = resolvePanes(templateFor('grid-4')!, slots, sessions, groups);
  const edit = dropEdit(d, target, slots, panes, groupOf);
  return edit ? edit(slots) : slots;
}

describe('drops onto a pane', () => {
  test.each<[string, Dragged, string, Slots, Slots]>([
    ['a group onto an empty pane shows it', { kind: 'group', id: 'g' }, 'tl', {}, { tl: G('g') }],
    ['a group shown elsewhere exchanges the two panes', { kind: 'group', id: 'g' }, 'tr', { tl: G('g'), tr: S('c') }, { tl: S('c'), tr: G('g') }],
    ['a group onto the pane showing it does nothing', { kind: 'group', id: 'g' }, 'tl', { tl: G('g') }, { tl: G('g') }],
    ['a group chip onto its own pane does nothing', { kind: 'group', id: 'g', fromSlot: 'tl' }, 'tl', { tl: G('g') }, { tl: G('g') }],
    ['a session onto a group pane of its group selects it', { kind: 'session', id: 'b' }, 'tl', { tl: G('g'), br: S('b') }, { tl: G('g', 'b') }],
    ['a session onto a group pane of another group is shown there', { kind: 'session', id: 'c' }, 'tl', { tl: G('h') }, { tl: S('c') }],
    ['a session shown in a pane moves that pane', { kind: 'session', id: 'c' }, 'br', { tl: S('c'), br: G('h') }, { tl: G('h'), br: S('c') }],
    ['a session from a tab onto an empty pane', { kind: 'session', id: 'd' }, 'bl', { tl: S('c') }, { tl: S('c'), bl: S('d') }],
    ['a pane head dropped on its own pane does nothing', { kind: 'session', id: 'c', fromSlot: 'tl' }, 'tl', { tl: S('c') }, { tl: S('c') }],
    ['a session onto the pane showing it does nothing', { kind: 'session', id: 'c' }, 'tl', { tl: S('c') }, { tl: S('c') }],
  ])('%s', (_, d, target, before, after) => {
    expect(drop(d, target, before)).toEqual(after);
  });
});

describe('drag data', () => {
  const data = (m: Record<string, string>) => [Object.keys(m), (t: string) => m[t] ?? ''] as const;
  test.each<[string, Record<string, string>, Dragged | undefined]>([
    ['files are never accepted', { Files: '', [sessionType]: 'a' }, undefined],
    ['plain text alone is not ours', { 'text/plain': 'hello' }, undefined],
    ['a group from the sidebar', { [groupType]: 'g', 'text/plain': 'Builds' }, { kind: 'group', id: 'g' }],
    ['a group chip with its pane', { [groupType]: 'g', [slotType]: 'tl' }, { kind: 'group', id: 'g', fromSlot: 'tl' }],
    ['a session from a tab', { [sessionType]: 'a' }, { kind: 'session', id: 'a' }],
    ['a session from a pane head', { [sessionType]: 'a', [slotType]: 'br' }, { kind: 'session', id: 'a', fromSlot: 'br' }],
  ])('%s', (_, m, want) => {
    const [types, get] = data(m);
    expect(readDragged(types, get)).toEqual(want);
  });
  test('files refuse the drag before the drop', () => {
    expect(acceptsDrag(['Files'])).toBe(false);
    expect(acceptsDrag([groupType, 'text/plain'])).toBe(true);
  });
});

describe('tab reorder', () => {
  test.each<[string, number, 'before' | 'after']>([
    ['left of the middle', 10, 'before'],
    ['right of the middle', 60, 'after'],
    ['exactly the middle counts as after', 50, 'after'],
  ])('%s', (_, x, side) => expect(dropSide(x, 0, 100)).toBe(side));

  test.each<[string, string, string, 'before' | 'after', string[]]>([
    ['first after the last', 'a', 'd', 'after', ['b', 'c', 'd', 'a']],
    ['last before the first', 'd', 'a', 'before', ['d', 'a', 'b', 'c']],
    ['before its own successor stays', 'b', 'c', 'before', ['a', 'b', 'c', 'd']],
    ['onto itself', 'b', 'b', 'after', ['a', 'b', 'c', 'd']],
    ['an unknown id', 'x', 'b', 'after', ['a', 'b', 'c', 'd']],
  ])('%s', (_, dragged, target, side, want) => {
    expect(reorderIds(['a', 'b', 'c', 'd'], dragged, target, side)).toEqual(want);
  });
});
