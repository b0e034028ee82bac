import { describe, expect, test } from 'vitest';
import { mergeEnvText } from './env';

describe('mergeEnvText', () => {
  test.each([
    { name: 'later text overrides, first-seen order kept', texts: ['A=1', 'B=2\nA=3'], want: 'A=3\nB=2' },
    { name: 'global, group, own', texts: ['A=g\nB=g', 'B=grp\nC=grp', 'C=own\nA=own'], want: 'A=own\nB=grp\nC=own' },
    { name: 'lines trimmed, blanks and lines without = dropped', texts: ['  A=1  \n\nnoequals\n\tB=x=y '], want: 'A=1\nB=x=y' },
    { name: 'key is text before the first =', texts: ['K=a=b', 'K=c'], want: 'K=c' },
    { name: 'empty value still sets the key', texts: ['A=1', 'A='], want: 'A=' },
    { name: 'CRLF line ends', texts: ['A=1\r\nB=2\r\n'], want: 'A=1\nB=2' },
    { name: 'missing texts are skipped', texts: [undefined, '', 'X=1'], want: 'X=1' },
    { name: 'nothing', texts: [], want: '' },
  ])('$name', ({ texts, want }) => {
    expect(mergeEnvText(...texts)).toBe(want);
  });
});
