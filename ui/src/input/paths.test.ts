import { describe, expect, test } from 'vitest';
import { PathCache, dropText, findPaths, quoteForShell } from './paths';

describe('findPaths', () => {
  test.each([
    ['a path alone', '/etc/hosts', ['/etc/hosts']],
    ['home paths', 'see ~/notes/todo.md now', ['~/notes/todo.md']],
    ['a line number is cut off', 'src/x /work/src/main.cpp:42', ['/work/src/main.cpp']],
    ['a line and column are cut off', '/work/a.ts:10:5: error', ['/work/a.ts']],
    ['trailing punctuation is cut off', 'wrote /tmp/out.txt.', ['/tmp/out.txt']],
    ['inside brackets', '(/tmp/a) [/tmp/b]', ['/tmp/a', '/tmp/b']],
    ['after quotes, backticks, < and =', `'/a/b' "/c/d" \`/e/f\` </g/h> --out=/i/j`, ['/a/b', '/c/d', '/e/f', '/g/h', '/i/j']],
    ['drive letters', 'C:\\Users\\ada\\x.txt and D:/data', ['C:\\Users\\ada\\x.txt', 'D:/data']],
    ['a path ends at a pipe or a star', '/var/log/syslog|grep /usr/lib/*.so', ['/var/log/syslog', '/usr/lib/']],
    ['too short after ~ or the drive', '~/ / C:/ ~/a /b', ['~/a', '/b']],
    ['not inside a word', 'http://x.org/a and foo/bar and a/b', []],
    ['a url is not a path', 'https://example.com/x', []],
    ['several on one line', '/a1 /b2:3 ~/c3', ['/a1', '/b2', '~/c3']],
  ])('%s', (_n, line, want) => {
    expect(findPaths(line).map((m) => m.path)).toEqual(want);
  });

  test('positions point at the path in the line', () => {
    const line = 'error in /src/a.ts:3:4 here';
    const [m] = findPaths(line);
    expect(line.slice(m.start, m.end)).toBe('/src/a.ts');
  });
});

describe('PathCache', () => {
  test('answers last 3 s and the cache empties beyond 500 entries', () => {
    const c = new PathCache();
    c.set('/a', '/abs/a', 1000);
    expect(c.get('/a', 3999)).toEqual({ resolved: '/abs/a' });
    expect(c.get('/a', 4001)).toBeUndefined();
    c.set('/none', undefined, 1000);
    expect(c.get('/none', 2000)).toEqual({ resolved: undefined });
    const d = new PathCache();
    for (let i = 0; i < 501; i++) d.set(`/p${i}`, undefined, 5000);
    expect(d.size).toBe(501);
    d.set('/last', undefined, 5000);
    expect(d.size).toBe(1);
  });
});

describe('quoteForShell', () => {
  test.each([
    ['darwin', '/Users/ada/My File.txt', '/Users/ada/My\\ File.txt'],
    ['darwin', '/tmp/plain-name_1.0/@x%y+z:w,v=u', '/tmp/plain-name_1.0/@x%y+z:w,v=u'],
    ['linux', "/tmp/it's (1)&$x", "/tmp/it\\'s\\ \\(1\\)\\&\\$x"],
    ['linux', '/tmp/naïve', '/tmp/naïve'],
    ['linux', '/tmp/a\nb', "'/tmp/a\nb'"],
    ['linux', "/tmp/it's\tx", "'/tmp/it'\\''s\tx'"],
    ['win32', 'C:\\Users\\ada\\x.txt', 'C:\\Users\\ada\\x.txt'],
    ['win32', 'C:\\Program Files\\a.txt', "'C:\\Program Files\\a.txt'"],
    ['win32', "C:\\it's", "'C:\\it''s'"],
  ])('%s %s', (platform, path, want) => {
    expect(quoteForShell(path, platform)).toBe(want);
  });

  test('dropped paths are separated by blanks with one after', () => {
    expect(dropText(['/a b', '/c'], 'darwin')).toBe('/a\\ b /c ');
    expect(dropText([], 'darwin')).toBe('');
  });
});
