import { describe, expect, test } from 'vitest';
import { fitSnapshot, maxSnapshotBytes, snapshotBodyBytes, snapshotText } from './snapshot';

test.each([
  { name: 'plain text unchanged', in: 'a\r\nb', want: 'a\r\nb' },
  { name: 'first alternate-screen entry replaced', in: 'old\x1b[?1049h\x1b[Hfull', want: 'old\r\nfull' },
  { name: 'only the first', in: 'x\x1b[?1049h\x1b[Hy\x1b[?1049h\x1b[Hz', want: 'x\r\ny\x1b[?1049h\x1b[Hz' },
  { name: 'entry without the home is kept', in: 'x\x1b[?1049hy', want: 'x\x1b[?1049hy' },
])('$name', (c) => {
  expect(snapshotText(c.in)).toBe(c.want);
});

describe('fitSnapshot', () => {
  // 5000 coloured lines printed, as a serialiser gives them back: the last n of the scrollback,
  // then the screen.
  const printed = Array.from(
    { length: 5000 },
    (_, i) => Array.from({ length: 16 }, (_w, k) => `\x1b[38;5;${(i + k) % 256};1mword${k}`).join(' ') + ` ${i}\x1b[0m`,
  );
  const screen = printed.slice(-24);
  const scrollback = printed.slice(0, -24);
  const serialise = (n: number) => [...scrollback.slice(scrollback.length - n), ...screen].join('\r\n');

  test('a heavy coloured session is cut to fit, newest lines kept', () => {
    const text = fitSnapshot(serialise)!;
    expect(snapshotBodyBytes(serialise(1000))).toBeGreaterThan(maxSnapshotBytes);
    expect(snapshotBodyBytes(text)).toBeLessThanOrEqual(maxSnapshotBytes);
    expect(text.endsWith(printed[4999])).toBe(true);
    // As much as fits: one more line would not.
    const kept = text.split('\r\n').length - screen.length;
    expect(kept).toBeGreaterThan(100);
    expect(snapshotBodyBytes(serialise(kept + 1))).toBeGreaterThan(maxSnapshotBytes);
  });

  test('a light session keeps its 1000 lines whole', () => {
    const light = (n: number) => Array.from({ length: n + 24 }, (_, i) => `l${i}`).join('\r\n');
    expect(fitSnapshot(light)).toBe(light(1000));
  });

  test('a screen that cannot fit at all gives nothing', () => {
    expect(fitSnapshot(() => 'x'.repeat(maxSnapshotBytes))).toBeUndefined();
  });
});
