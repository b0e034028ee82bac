import { describe, expect, test } from 'vitest';
import { displayName } from './display';

const base = { title: '', kind: 'terminal', url: '', command: '' };

describe('displayName', () => {
  test.each([
    { name: 'title wins for a terminal', s: { ...base, title: 'build', command: 'make' }, want: 'build' },
    { name: 'terminal falls back to command', s: { ...base, command: 'htop' }, want: 'htop' },
    { name: 'terminal with nothing is empty', s: { ...base }, want: '' },
    { name: 'title wins for a browser', s: { ...base, kind: 'browser', title: 'Docs', liveTitle: 'Live', url: 'https://x.org' }, want: 'Docs' },
    { name: 'browser live title', s: { ...base, kind: 'browser', liveTitle: 'Live', url: 'https://x.org' }, want: 'Live' },
    { name: 'browser host without www.', s: { ...base, kind: 'browser', url: 'https://www.example.com/a?b' }, want: 'example.com' },
    { name: 'browser host keeps other prefixes', s: { ...base, kind: 'browser', url: 'http://docs.example.com:8080/' }, want: 'docs.example.com' },
    { name: 'browser url without a host', s: { ...base, kind: 'browser', url: 'about:blank' }, want: 'about:blank' },
    { name: 'browser unparsable url', s: { ...base, kind: 'browser', url: 'not a url' }, want: 'not a url' },
    { name: 'empty browser', s: { ...base, kind: 'browser' }, want: 'New tab' },
  ])('$name', ({ s, want }) => {
    expect(displayName(s)).toBe(want);
  });
});
