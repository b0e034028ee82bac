import { expect, test } from 'vitest';
import { acquireWebgl, dropWebgl, maxWebglContexts, webglHolders } from './webglPool';

test('at most four views hold a context; the least recently shown gives it up', () => {
  const released: string[] = [];
  const holder = (name: string) => {
    const h = { release: () => { released.push(name); dropWebgl(h); } };
    return h;
  };
  const [a, b, c, d, e] = ['a', 'b', 'c', 'd', 'e'].map(holder);
  for (const h of [a, b, c, d]) acquireWebgl(h);
  acquireWebgl(a); // shown again: b is now the oldest
  expect(released).toEqual([]);
  acquireWebgl(e);
  expect(released).toEqual(['b']);
  expect(webglHolders()).toBe(maxWebglContexts);
  dropWebgl(c);
  acquireWebgl(b);
  expect(released).toEqual(['b']);
  expect(webglHolders()).toBe(4);
});
