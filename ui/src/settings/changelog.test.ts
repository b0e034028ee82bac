import { expect, test } from 'vitest';
import { inlineSpans } from './changelog';

test.each([
  ['plain', [{ kind: 'text', text: 'plain' }]],
  ['run `make` now', [{ kind: 'text', text: 'run ' }, { kind: 'code', text: 'make' }, { kind: 'text', text: ' now' }]],
  ['**bold** end', [{ kind: 'bold', text: 'bold' }, { kind: 'text', text: ' end' }]],
  ['a `**not bold**` b', [{ kind: 'text', text: 'a ' }, { kind: 'code', text: '**not bold**' }, { kind: 'text', text: ' b' }]],
  ['open ` and ** stay', [{ kind: 'text', text: 'open ` and ** stay' }]],
  ['``', [{ kind: 'text', text: '``' }]],
])('%j', (p, want) => {
  expect(inlineSpans(p)).toEqual(want);
});
