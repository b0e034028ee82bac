import { describe, expect, test } from 'vitest';
import { maxInputMessage, splitInput } from './split';

const enc = (s: string) => new TextEncoder().encode(s);
const dec = (b: Uint8Array) => new TextDecoder('utf-8', { fatal: true }).decode(b);

function join(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

describe('splitInput', () => {
  test.each([
    // [name, text, max, expected pieces]
    ['empty input sends nothing', '', 8, []],
    ['short input is one piece', 'abc', 8, ['abc']],
    ['exact fit is one piece', 'abcdefgh', 8, ['abcdefgh']],
    ['plain text is cut at the limit', 'abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['a two-byte character is not cut', 'abcé', 4, ['abc', 'é']],
    ['a three-byte character is not cut', 'ab€cd', 4, ['ab', '€c', 'd']],
    ['a four-byte character is not cut', 'abc😀d', 6, ['abc', '😀d']],
    ['a start marker is not cut', 'abcd\x1b[200~xy', 8, ['abcd', '\x1b[200~xy']],
    ['an end marker is not cut', 'xy\x1b[201~z', 7, ['xy', '\x1b[201~z']],
    ['a marker ending at the cut stays', 'ab\x1b[200~c', 8, ['ab\x1b[200~', 'c']],
    ['an escape that is no marker is cut as text', 'abcd\x1b[31mxy', 8, ['abcd\x1b[31', 'mxy']],
    ['a marker at the start of an oversized piece is cut only if it must be', '\x1b[200~', 4, ['\x1b[20', '0~']],
  ] as [string, string, number, string[]][])('%s', (_name, text, max, want) => {
    const parts = splitInput(enc(text), max);
    expect(parts.map((p) => new TextDecoder().decode(p))).toEqual(want);
    for (const p of parts) expect(p.byteLength).toBeLessThanOrEqual(max);
  });

  test('a large paste of mixed text arrives whole, in order, in valid pieces under the limit', () => {
    let text = '\x1b[200~';
    for (let i = 0; text.length < 210000; i++) text += `line ${i} é€😀 ${'x'.repeat(i % 37)}\r`;
    text += '\x1b[201~';
    const bytes = enc(text);
    const parts = splitInput(bytes);
    expect(parts.length).toBeGreaterThan(6);
    for (const p of parts) {
      expect(p.byteLength).toBeLessThanOrEqual(maxInputMessage);
      expect(() => dec(p)).not.toThrow();
    }
    expect(join(parts)).toEqual(bytes);
  });

  test('bytes that are not UTF-8 are still sent whole', () => {
    const bytes = new Uint8Array(10).fill(0x80);
    const parts = splitInput(bytes, 4);
    expect(parts.map((p) => p.byteLength)).toEqual([4, 4, 2]);
  });
});
