import { expect, test } from 'vitest';
import { clientStatus, parseAcks } from './status';
import type { Session } from './types';

test.each([
  [undefined, {}],
  ['', {}],
  ['nonsense', {}],
  ['[]', {}],
  ['{"a":{"leftAt":5,"forOutput":3},"b":{"leftAt":"5","forOutput":3},"c":null,"d":7}', { a: { leftAt: 5, forOutput: 3 } }],
])('acknowledgements %j read as %j', (text, want) => {
  expect(parseAcks(text)).toEqual(want);
});

test('a stored acknowledgement keeps a quiet session from reading "Needs you" after a reload', () => {
  const s = { status: 'idle', last_output: '2026-01-01T00:00:00Z' } as Session;
  const out = Date.parse(s.last_output);
  const acks = parseAcks(JSON.stringify({ x: { leftAt: out + 1000, forOutput: out } }));
  expect(clientStatus(s, false, acks.x, out + 2000)).toBe('standby');
  expect(clientStatus(s, false, undefined, out + 2000)).toBe('waiting');
});
