import { expect, test } from 'vitest';
import { jsonObject } from './json';

test.each([
  ['an object', '{"a":1,"b":"x"}', { a: 1, b: 'x' }],
  ['an empty object', '{}', {}],
  ['missing', undefined, undefined],
  ['empty', '', undefined],
  ['not JSON', '{a:1', undefined],
  ['null', 'null', undefined],
  ['an array', '[{"a":1}]', undefined],
  ['a number', '5', undefined],
  ['a string', '"{}"', undefined],
])('%s', (_n, text, want) => {
  expect(jsonObject(text)).toEqual(want);
});
