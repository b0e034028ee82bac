import { describe, expect, test } from 'vitest';
import { activeAfterLeave, cycle } from './navigation';

describe('cycle', () => {
  test.each<[string, string[], string | undefined, 1 | -1, string | undefined]>([
    ['next', ['a', 'b', 'c'], 'a', 1, 'b'],
    ['next wraps', ['a', 'b', 'c'], 'c', 1, 'a'],
    ['previous wraps', ['a', 'b', 'c'], 'a', -1, 'c'],
    ['from nothing, next is the first', ['a', 'b'], undefined, 1, 'a'],
    ['from nothing, previous is the last', ['a', 'b'], undefined, -1, 'b'],
    ['an empty list', [], 'a', 1, undefined],
  ])('%s', (_, list, cur, step, want) => expect(cycle(list, cur, step)).toBe(want));
});

describe('the active session leaving the list', () => {
  test.each<[string, string[], string[], string | undefined, string | undefined]>([
    ['still listed stays', ['a', 'b', 'c'], ['a', 'b', 'c'], 'b', 'b'],
    ['deleted: the one before it', ['a', 'b', 'c'], ['a', 'c'], 'b', 'a'],
    ['the nearest before, skipping others gone', ['a', 'b', 'c', 'd'], ['a', 'd'], 'c', 'a'],
    ['the first deleted: the one after it', ['a', 'b', 'c'], ['b', 'c'], 'a', 'b'],
    ['moved to another group with nothing before: after', ['a', 'b', 'c'], ['c'], 'a', 'c'],
    ['unknown before: the first', ['a', 'b'], ['x', 'y'], 'q', 'x'],
    ['none active: the first', [], ['x', 'y'], undefined, 'x'],
    ['the list emptied', ['a'], [], 'a', undefined],
  ])('%s', (_, previous, ids, active, want) => expect(activeAfterLeave(previous, ids, active)).toBe(want));
});
