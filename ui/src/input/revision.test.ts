import { describe, expect, test } from 'vitest';
import { RevisionFilter } from './revision';

const BS = '\x7f';

/** Feeds [chunk, ms since the previous] pairs and returns what each sends. */
function run(steps: [string, number][]): string[] {
  const f = new RevisionFilter();
  let now = 1_000_000;
  return steps.map(([chunk, dt]) => {
    now += dt;
    return f.push(chunk, now);
  });
}

describe('RevisionFilter', () => {
  test.each([
    ['single keys pass', [['h', 0], ['e', 50], ['l', 50], ['l', 50], ['o', 50]], ['h', 'e', 'l', 'l', 'o']],
    ['a repeated letter is typed twice', [['l', 0], ['l', 50]], ['l', 'l']],
    ['a letter in the other case is typed too', [['a', 0], ['A', 50]], ['a', 'A']],
    ['a short word differing in the middle is a new word', [['recieve', 0], ['receive', 400]], ['recieve', 'receive']],
    ['a word resent capitalised with a blank', [['helo', 0], ['Helo ', 400]], ['helo', `${BS.repeat(4)}Helo `]],
    ['corrected middle letter of a long word', [['somethimg', 0], ['something', 500]], ['somethimg', `${BS}${BS}ng`]],
    ['a resend that extends the word exactly', [['hel', 0], ['hello', 200]], ['hel', 'lo']],
    ['a resend differing only in case', [['iphone', 0], ['iPhone', 200]], ['iphone', `${BS.repeat(5)}Phone`]],
    ['curly quotes count as straight', [["don't", 0], ['Don’t ', 200]], ["don't", `${BS.repeat(5)}Don’t `]],
    ['an unrelated short word passes', [['cat', 0], ['dog', 100]], ['cat', 'dog']],
    ['a long word sharing less than half passes', [['abcdefgh', 0], ['abcxyzuv', 100]], ['abcdefgh', 'abcxyzuv']],
    ['a long word sharing half is a correction', [['abcdefgh', 0], ['abcdxyzu', 100]], ['abcdefgh', `${BS.repeat(4)}xyzu`]],
    ['control characters reset', [['hello', 0], ['\r', 10], ['hello', 10]], ['hello', '\r', 'hello']],
    ['more than 120 s resets', [['hello', 0], ['hello!', 120001]], ['hello', 'hello!']],
    ['within 120 s it is a resend', [['hello', 0], ['hello!', 119000]], ['hello', '!']],
    [
      'a resend split over two chunks with a correction',
      [['somethimg', 0], ['somet', 500], ['hing', 100]],
      ['somethimg', '', `${BS}${BS}ng`],
    ],
    ['a resend split over two chunks that only repeats', [['hello', 0], ['he', 500], ['llo', 100]], ['hello', '', '']],
    ['a resend that grows past the word sends its new part', [['hello', 0], ['he', 500], ['llo w', 100], ['orld', 100]], ['hello', '', ' w', 'orld']],
    [
      'a rebuild that times out: the held text is typed',
      [['hello', 0], ['he', 500], ['xx', 400]],
      ['hello', '', 'hexx'],
    ],
    ['a control key ends a rebuild and sends what was held', [['hello', 0], ['he', 500], ['\r', 100]], ['hello', '', 'he\r']],
  ] as [string, [string, number][], string[]][])('%s', (_n, steps, want) => {
    expect(run(steps)).toEqual(want);
  });

  test('flush ends a rebuild that stopped short', () => {
    const f = new RevisionFilter();
    expect(f.push('hello', 0)).toBe('hello');
    expect(f.push('hel', 1000)).toBe('');
    expect(f.holding).toBe(true);
    expect(f.flush()).toBe('hel');
    expect(f.holding).toBe(false);
    const g = new RevisionFilter();
    g.push('hello', 0);
    g.push('hel', 1000);
    g.push('lo', 1100);
    expect(g.flush()).toBe('');
  });
});
