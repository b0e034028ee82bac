import { describe, expect, test } from 'vitest';
import { cleanCopy } from './cleanCopy';

// An 80-column paragraph as a terminal wraps it, word by word.
function wrap(text: string, cols: number): string {
  const lines: string[] = [];
  let cur = '';
  for (const w of text.split(' ')) {
    if (cur && cur.length + 1 + w.length > cols) {
      lines.push(cur);
      cur = w;
    } else cur = cur ? `${cur} ${w}` : w;
  }
  lines.push(cur);
  return lines.join('\n');
}

const para =
  'The quick brown fox jumps over the lazy dog while the terminal wraps this sentence at its right edge, and clean copy puts it back together as one line of text.';

describe('cleanCopy', () => {
  test.each([
    ['a wrapped paragraph is joined', wrap(para, 80), 80, para],
    [
      'two 80-column lines where the next word would not fit are joined',
      `${'word '.repeat(15)}endings\nanother line`,
      80,
      `${'word '.repeat(15)}endings another line`,
    ],
    ['a second line that is a list item stays', `${'word '.repeat(15)}endings\n- item`, 80, `${'word '.repeat(15)}endings\n- item`],
    ['a numbered item stays', `${'word '.repeat(15)}endings\n12. item`, 80, `${'word '.repeat(15)}endings\n12. item`],
    ['short lines are not joined', 'one\ntwo\nthree', 80, 'one\ntwo\nthree'],
    [
      'a line that ended early is not joined',
      `${'x'.repeat(60)} end.\nshort\n${'y '.repeat(38)}y`,
      80,
      `${'x'.repeat(60)} end.\nshort\n${'y '.repeat(38)}y`,
    ],
    [
      'box bars on both sides are removed',
      '│ first line  │\n│ second line │',
      80,
      'first line\nsecond line',
    ],
    ['heavy and double bars too', '┃ a\n┃ b\n\n┃ c', 80, 'a\nb\n\nc'],
    ['one barred line keeps its bar', '│ only', 80, '│ only'],
    ['the shared indentation goes', '    a\n      b\n    c', 80, 'a\n  b\nc'],
    ['trailing blanks and no-break spaces go', 'a  \u00a0\nb\t', 80, 'a\nb'],
    ['a prompt sign before a command goes', '$ ls -l\n! echo hi\n$  two', 80, 'ls -l\necho hi\n$  two'],
    [
      'log lines stay apart',
      `2024-01-02 10:00:00 ${'a'.repeat(58)}\n2024-01-02 10:00:01 next\nINFO started\n[warn] x\n12:00:00 tick`,
      80,
      `2024-01-02 10:00:00 ${'a'.repeat(58)}\n2024-01-02 10:00:01 next\nINFO started\n[warn] x\n12:00:00 tick`,
    ],
    [
      'syslog dates, prompts, headings, fences, file positions and box lines stay apart',
      `${'w '.repeat(39)}w\nJan  5 10:00:00 host\n${'w '.repeat(39)}w\n# title\n${'w '.repeat(39)}w\n\`\`\`js\n${'w '.repeat(39)}w\nsrc/a.ts:10:5 error\n${'w '.repeat(39)}w\n└── tree\n${'w '.repeat(39)}w\n% cmd`,
      80,
      `${'w '.repeat(39)}w\nJan  5 10:00:00 host\n${'w '.repeat(39)}w\n# title\n${'w '.repeat(39)}w\n\`\`\`js\n${'w '.repeat(39)}w\nsrc/a.ts:10:5 error\n${'w '.repeat(39)}w\n└── tree\n${'w '.repeat(39)}w\n% cmd`,
    ],
    [
      'a line ending in a hyphen or an operator is not joined',
      `${'a'.repeat(78)} -\nnext`,
      80,
      `${'a'.repeat(78)} -\nnext`,
    ],
    [
      'indented wrapped text inside a box is joined',
      `│   ${'lorem ipsum '.repeat(5)}dolor   │\n│   sit amet consectetur adipiscing  │`,
      60,
      `${'lorem ipsum '.repeat(5)}dolor sit amet consectetur adipiscing`,
    ],
    [
      'text that is not window-wide joins when two lines are near the longest',
      `${'abc '.repeat(12)}abcdef\n${'abc '.repeat(11)}abcdefgh\nthe end`,
      120,
      `${'abc '.repeat(12)}abcdef ${'abc '.repeat(11)}abcdefgh the end`,
    ],
  ])('%s', (_n, input, cols, want) => {
    expect(cleanCopy(input, cols)).toBe(want);
  });
});
