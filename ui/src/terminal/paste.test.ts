import { expect, test } from 'vitest';
import { pasteToSession, registerPasteTarget } from './paste';

test('a paste reaches the newest mounted view of its session, and nothing without one', () => {
  const got: string[] = [];
  expect(pasteToSession('s1', 'x')).toBe(false);
  const offA = registerPasteTarget('s1', { paste: (t) => got.push(`a:${t}`) });
  const offB = registerPasteTarget('s1', { paste: (t) => got.push(`b:${t}`) });
  registerPasteTarget('s2', { paste: (t) => got.push(`other:${t}`) });
  expect(pasteToSession('s1', 'one')).toBe(true);
  offB();
  expect(pasteToSession('s1', 'two')).toBe(true);
  offA();
  expect(pasteToSession('s1', 'three')).toBe(false);
  expect(got).toEqual(['b:one', 'a:two']);
});
