import { describe, expect, test } from 'vitest';
import { logicalLineAt, rowOfLogicalLine, type WrappedRows } from './reflow';

/** Lines of the given lengths wrapped at `cols` columns, as a terminal's rows. */
function wrapAt(lengths: number[], cols: number): WrappedRows {
  const flags: boolean[] = [];
  for (const n of lengths) {
    const rows = Math.max(1, Math.ceil(n / cols));
    for (let i = 0; i < rows; i++) flags.push(i > 0);
  }
  return { length: flags.length, wrapped: (r) => flags[r] };
}

describe('reflow', () => {
  const lengths = [10, 250, 5, 90, 400, 3, 81, 80];

  test.each([
    ['narrow to wide', 40, 120],
    ['wide to narrow', 120, 40],
    ['same width', 80, 80],
  ])('the logical line at the top survives %s', (_n, from, to) => {
    const before = wrapAt(lengths, from);
    const after = wrapAt(lengths, to);
    for (let line = 0; line < lengths.length; line++) {
      const row = rowOfLogicalLine(before, line);
      // Any row of the line, including wrapped ones, names the same line.
      const last = line + 1 < lengths.length ? rowOfLogicalLine(before, line + 1) - 1 : before.length - 1;
      expect(logicalLineAt(before, row)).toBe(line);
      expect(logicalLineAt(before, last)).toBe(line);
      expect(logicalLineAt(after, rowOfLogicalLine(after, logicalLineAt(before, row)))).toBe(line);
    }
  });

  test('rows of the new layout match the wrapped lengths', () => {
    const at40 = wrapAt(lengths, 40);
    // 10 -> 1 row, 250 -> 7 rows, so the third line starts at row 8.
    expect(rowOfLogicalLine(at40, 2)).toBe(8);
    expect(logicalLineAt(at40, 5)).toBe(1);
  });

  test('beyond the end', () => {
    const r = wrapAt([5, 5], 80);
    expect(rowOfLogicalLine(r, 9)).toBe(1);
    expect(logicalLineAt(r, 99)).toBe(1);
  });
});
