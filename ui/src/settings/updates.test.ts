import { expect, test } from 'vitest';
import { updateText, versionLine } from './updates';

test('version line', () => {
  expect(versionLine('1.4.2')).toBe('Tolvane 1.4.2');
  expect(versionLine(undefined)).toBe('Tolvane development build');
  expect(versionLine('')).toBe('Tolvane development build');
});

test.each([
  [undefined, false, 'Updates come with the desktop application.'],
  [{ state: 'checking' }, true, 'Checking for updates...'],
  [{ state: 'downloading', version: '2.0', percent: 41.6 }, true, 'Downloading version 2.0 (42%)...'],
  [{ state: 'ready', version: '2.0' }, true, 'Version 2.0 is ready. It is installed when Tolvane restarts.'],
  [{ state: 'idle', enabled: false }, true, 'Automatic updates are turned off for this installation.'],
  [{ state: 'idle' }, true, 'Up to date.'],
])('%j', (s, has, want) => {
  expect(updateText(s, has)).toBe(want);
});
