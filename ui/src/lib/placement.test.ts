import { expect, test } from 'vitest';
import { placements, type Viewport } from './placement';

const screen = { width: 1200, height: 800 };
const vp = (id: string, x: number, y: number, width: number, height: number): Viewport => ({ id, url: `https://${id}.example/`, groupId: 'g', rect: { x, y, width, height } });

test.each([
  ['a visible viewport is placed, rounded', [vp('a', 230.4, 40.6, 970, 759.5)], [], { a: { x: 230, y: 41, width: 970, height: 760 } }],
  ['an empty box is not', [vp('a', 230, 40, 0, 500)], [], {}],
  ['off screen is not', [vp('a', 1300, 40, 300, 300)], [], {}],
  ['partly on screen is', [vp('a', 1000, 40, 400, 300)], [], { a: { x: 1000, y: 40, width: 400, height: 300 } }],
  ['a dialog over it hides it', [vp('a', 230, 40, 970, 760)], [{ x: 300, y: 100, width: 400, height: 300 }], {}],
  ['a menu beside it does not', [vp('a', 230, 40, 970, 760)], [{ x: 0, y: 0, width: 230, height: 800 }], { a: { x: 230, y: 40, width: 970, height: 760 } }],
  ['only the covered one of two goes', [vp('a', 0, 0, 600, 800), vp('b', 600, 0, 600, 800)], [{ x: 700, y: 10, width: 100, height: 100 }], { a: { x: 0, y: 0, width: 600, height: 800 } }],
  ['an empty cover covers nothing', [vp('a', 0, 0, 600, 800)], [{ x: 10, y: 10, width: 0, height: 0 }], { a: { x: 0, y: 0, width: 600, height: 800 } }],
])('%s', (_, vps, covers, want) => {
  const got = placements(vps, covers, screen);
  expect(Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v.bounds]))).toEqual(want);
  for (const [k, v] of Object.entries(got)) expect(v).toMatchObject({ url: `https://${k}.example/`, groupId: 'g' });
});
