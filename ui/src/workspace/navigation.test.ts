import { expect, test } from 'vitest';
import { cycle } from './navigation';

test.each([
  [['a', 'b', 'c'], 'a', 1, 'b'],
  [['a', 'b', 'c'], 'c', 1, 'a'],
  [['a', 'b', 'c'], 'a', -1, 'c'],
  [['a', 'b', 'c'], 'x', 1, 'a'],
  [['a', 'b', 'c'], undefined, -1, 'c'],
  [[], 'a', 1, undefined],
] as const)('%j from %j by %i', (list, cur, step, want) => {
  expect(cycle([...list], cur, step)).toBe(want);
});
