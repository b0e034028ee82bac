import { describe, expect, test } from 'vitest';
import { RepaintAligner, alignRedraw, alignerHoldBytes, bestOffset, paintedLines, type ScreenInfo } from './aligner';

const ESC = '\x1b';

function screen(lines: string[], opts: { rows?: number; cols?: number; alternate?: boolean } = {}): ScreenInfo {
  const rows = opts.rows ?? lines.length;
  const padded = [...lines, ...Array(Math.max(0, rows - lines.length)).fill('')];
  return { rows, cols: opts.cols ?? 80, alternate: opts.alternate ?? false, lines: () => padded };
}

/** A full-screen repaint the way such programs write it: home, clear each line, then draw. */
function repaint(lines: string[], rows: number): string {
  let s = `${ESC}[H`;
  for (let i = 0; i < rows - 1; i++) s += `${ESC}[2K${ESC}[1B`;
  s += `${ESC}[2K${ESC}[H`;
  s += lines.map((l, i) => `${ESC}[${i + 1};1H${l}`).join('');
  return s + `${ESC}[?25h`;
}

const numbered = (from: number, n: number) => Array.from({ length: n }, (_, i) => `line ${from + i}`);

describe('alignRedraw', () => {
  test('30 rows, new first lines equal current lines from 3: scroll 3 first', () => {
    const current = numbered(0, 30);
    const redraw = repaint(numbered(3, 30), 30);
    expect(alignRedraw(redraw, screen(current))).toBe(`${ESC}[30;1H\n\n\n${redraw}`);
  });

  test('same redraw in the alternate screen is unchanged', () => {
    const redraw = repaint(numbered(3, 30), 30);
    expect(alignRedraw(redraw, screen(numbered(0, 30), { alternate: true }))).toBe(redraw);
  });

  test('an unchanged screen needs no scroll', () => {
    const redraw = repaint(numbered(0, 10), 10);
    expect(alignRedraw(redraw, screen(numbered(0, 10)))).toBe(redraw);
  });

  test('unrelated content needs no scroll', () => {
    const redraw = repaint(numbered(100, 10), 10);
    expect(alignRedraw(redraw, screen(numbered(0, 10)))).toBe(redraw);
  });

  test('white space differences do not matter', () => {
    const current = ['a  b', 'x', 'c\u00a0d ', ' e', 'f', 'g'];
    const redraw = repaint(['c d', 'e', 'f', 'g'], 6);
    expect(alignRedraw(redraw, screen(current))).toBe(`${ESC}[6;1H\n\n${redraw}`);
  });
});

describe('bestOffset', () => {
  test.each([
    { name: 'three non-empty matches', cur: ['a', 'b', 'c', 'd', 'e'], next: ['b', 'c', 'd', 'x'], want: 1 },
    { name: 'two blank-padded matches do not count', cur: ['a', '', '', 'z', 'q'], next: ['', '', 'k'], want: 0 },
    { name: 'run reaching the bottom with two lines, one non-empty', cur: ['a', 'b', 'c', 'd', 'e'], next: ['d', 'e', 'n'], want: 3 },
    { name: 'reaching the bottom with one line is not enough', cur: ['a', 'b', 'c', 'd', 'e'], next: ['e', 'n'], want: 0 },
    { name: 'two lines not at the bottom are not enough', cur: ['a', 'b', 'c', 'd', 'e'], next: ['b', 'c', 'n'], want: 0 },
    { name: 'longest run wins', cur: ['a', 'b', 'c', 'a', 'b', 'c', 'd'], next: ['a', 'b', 'c', 'd'], want: 3 },
    { name: 'first on a tie', cur: ['a', 'b', 'c', 'x', 'a', 'b', 'c', 'y'], next: ['a', 'b', 'c'], want: 0 },
  ])('$name', ({ cur, next, want }) => {
    expect(bestOffset(cur, next, cur.length)).toBe(want);
  });
});

describe('paintedLines', () => {
  test('cursor moves, erase, carriage return and line feed', () => {
    const text = `${ESC}[2;3Hab${ESC}[Dz\r\nnext${ESC}[Aup${ESC}[5Gq${ESC}[1;1Hxyz${ESC}[2D${ESC}[K`;
    expect(paintedLines(text, 4, 20)).toEqual(['x', '  azqp', 'next', '']);
  });

  test('operating-system commands and other controls are ignored', () => {
    const text = `${ESC}]0;title\x07ab${ESC}]8;;http://x${ESC}\\cd\x07\x08e${ESC}[1mf${ESC}[?25h`;
    expect(paintedLines(text, 2, 20)).toEqual(['abcdef', '']);
  });

  test('escape sequences with intermediate bytes leave nothing behind', () => {
    const text = `${ESC}(Bab${ESC}[2 qcd${ESC})0${ESC}[>4;1mef${ESC}[!pgh${ESC}7${ESC}8${ESC}#8ij${ESC}P1$r0m${ESC}\\kl`;
    expect(paintedLines(text, 2, 20)).toEqual(['abcdefghijkl', '']);
  });

  test('writing stays inside the grid', () => {
    expect(paintedLines(`${ESC}[99;99Hz${ESC}[99A${ESC}[99Dq`, 2, 3)).toEqual(['q', '  z']);
  });
});

describe('RepaintAligner', () => {
  const rows = 8;
  const cur = screen(numbered(0, rows));
  const redraw = repaint(numbered(2, rows), rows);
  const aligned = `${ESC}[${rows};1H\n\n${redraw}`;

  test('text before a repaint passes at once; the repaint waits for its end', () => {
    const a = new RepaintAligner();
    const cut = redraw.length - 4;
    expect(a.take('before' + redraw.slice(0, cut), cur, 0)).toBe('before');
    expect(a.holding).toBe(true);
    expect(a.take(redraw.slice(cut) + 'after', cur, 10)).toBe(aligned + 'after');
    expect(a.holding).toBe(false);
  });

  test.each([1, 2, 3, 4, 5, 6])('a possible start cut after %i characters is held back', (n) => {
    const a = new RepaintAligner();
    expect(a.take('x' + redraw.slice(0, n), cur, 0)).toBe('x');
    expect(a.take(redraw.slice(n), cur, 1)).toBe(aligned);
  });

  test('a lone escape at the end is released after the hold time', () => {
    const a = new RepaintAligner();
    expect(a.take('x\x1b', cur, 0)).toBe('x');
    expect(a.take('', cur, 100)).toBe('');
    expect(a.take('', cur, 151)).toBe('\x1b');
  });

  test('a repaint without its end is taken as ending after 150 ms', () => {
    const a = new RepaintAligner();
    const open = redraw.slice(0, redraw.length - `${ESC}[?25h`.length);
    expect(a.take(open, cur, 0)).toBe('');
    expect(a.take('', cur, 149)).toBe('');
    expect(a.take('', cur, 150)).toBe(`${ESC}[${rows};1H\n\n${open}`);
  });

  test('an unfinished clearing run is passed unchanged once the hold expires', () => {
    const a = new RepaintAligner();
    const partial = `${ESC}[H${ESC}[2K${ESC}[1B${ESC}[2K${ESC}[1B`;
    expect(a.take(partial, cur, 0)).toBe('');
    expect(a.take('', cur, 200)).toBe(partial);
  });

  test('the hold also ends at 256 KiB', () => {
    const a = new RepaintAligner();
    const open = redraw.slice(0, redraw.length - `${ESC}[?25h`.length);
    expect(a.take(open, cur, 0)).toBe('');
    const filler = 'y'.repeat(alignerHoldBytes);
    const out = a.take(filler, cur, 1);
    expect(out.startsWith(`${ESC}[${rows};1H\n\n`)).toBe(true);
    expect(out.endsWith(filler)).toBe(true);
  });

  test('too few cleared lines is not a repaint', () => {
    const a = new RepaintAligner();
    const short = `${ESC}[H${ESC}[2K${ESC}[1B${ESC}[2K${ESC}[1B${ESC}[2Kline 2${ESC}[?25h`;
    expect(a.take(short, cur, 0)).toBe(short);
  });

  test('rows minus one cleared lines are enough', () => {
    const a = new RepaintAligner();
    let s = `${ESC}[H`;
    for (let i = 0; i < rows - 1; i++) s += `${ESC}[2K${ESC}[1B`;
    s += numbered(2, rows).map((l, i) => `${ESC}[${i + 1};1H${l}`).join('') + `${ESC}[?25h`;
    expect(a.take(s, cur, 0)).toBe(`${ESC}[${rows};1H\n\n${s}`);
  });

  test('two repaints in one chunk are both aligned against the screen', () => {
    const a = new RepaintAligner();
    expect(a.take(redraw + 'mid' + redraw, cur, 0)).toBe(aligned + 'mid' + aligned);
  });

  test('reset drops held text', () => {
    const a = new RepaintAligner();
    a.take(redraw.slice(0, 20), cur, 0);
    a.reset();
    expect(a.holding).toBe(false);
    expect(a.take('z', cur, 1)).toBe('z');
  });
});
