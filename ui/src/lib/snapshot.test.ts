import { expect, test } from 'vitest';
import { snapshotText } from './snapshot';

test.each([
  { name: 'plain text unchanged', in: 'a\r\nb', want: 'a\r\nb' },
  { name: 'first alternate-screen entry replaced', in: 'old\x1b[?1049h\x1b[Hfull', want: 'old\r\nfull' },
  { name: 'only the first', in: 'x\x1b[?1049h\x1b[Hy\x1b[?1049h\x1b[Hz', want: 'x\r\ny\x1b[?1049h\x1b[Hz' },
  { name: 'entry without the home is kept', in: 'x\x1b[?1049hy', want: 'x\x1b[?1049hy' },
])('$name', (c) => {
  expect(snapshotText(c.in)).toBe(c.want);
});
