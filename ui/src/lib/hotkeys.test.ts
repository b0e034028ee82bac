import { describe, expect, test } from 'vitest';
import {
  actionFor, browserKeeps, defaultHotkeys, effectiveHotkeys, keyName, matches, menuAccelerators, parseOverrides, recordKey, withRecorded, type KeyPress,
} from './hotkeys';
import { platformFrom } from './bridge';

function press(combo: string, code?: string): KeyPress {
  const parts = combo.split('+');
  const key = parts.pop()!;
  return {
    key,
    code: code ?? (/^[A-Z]$/.test(key) ? `Key${key}` : /^[0-9]$/.test(key) ? `Digit${key}` : key),
    metaKey: parts.includes('Cmd'),
    ctrlKey: parts.includes('Ctrl'),
    altKey: parts.includes('Alt'),
    shiftKey: parts.includes('Shift'),
  };
}

describe('defaults per platform', () => {
  test('macOS uses Cmd, others Ctrl and Alt', () => {
    expect(defaultHotkeys('darwin')['new-session']).toBe('Cmd+T');
    expect(defaultHotkeys('darwin')['close-session']).toBe('Cmd+Shift+W');
    expect(defaultHotkeys('linux')['close-session']).toBe('Ctrl+W');
    expect(defaultHotkeys('win32')['next-group']).toBe('Alt+ArrowDown');
    expect(Object.keys(defaultHotkeys('linux'))).toHaveLength(15);
  });

  test.each([
    ['darwin', undefined, 'darwin'],
    ['win32', 'Linux x86_64', 'win32'],
    [undefined, 'MacIntel', 'darwin'],
    [undefined, 'macOS', 'darwin'],
    [undefined, 'Linux x86_64', 'linux'],
    [undefined, 'Win32', 'win32'],
    [undefined, 'Windows', 'win32'],
    [undefined, 'Chrome OS', 'linux'],
    [undefined, undefined, 'darwin'],
    [undefined, '', 'darwin'],
  ])('shell %j, browser %j: %s', (shell, browserName, want) => {
    expect(platformFrom(shell, browserName)).toBe(want);
  });
});

describe('matching', () => {
  test.each([
    ['Cmd+F', press('Cmd+F'), true],
    ['Cmd+F', { ...press('Cmd+F'), key: 'f' }, true],
    ['cmd+f', press('Cmd+F'), false], // modifier names are exact
    ['Cmd+F', press('Cmd+Shift+F'), false],
    ['Cmd+F', press('Ctrl+F'), false],
    ['Ctrl+Shift+ArrowDown', press('Ctrl+Shift+ArrowDown'), true],
    ['Ctrl+Shift+arrowdown', press('Ctrl+Shift+ArrowDown'), true],
    ['Shift+PageUp', press('Shift+PageUp'), true],
    ['Shift+PageUp', press('PageUp'), false],
    // Alt changes the character on macOS; the physical key still names it.
    ['Alt+F', { key: 'ƒ', code: 'KeyF', metaKey: false, ctrlKey: false, altKey: true, shiftKey: false }, true],
    ['Ctrl+1', press('Ctrl+1'), true],
    ['Ctrl+Space', { key: ' ', code: 'Space', metaKey: false, ctrlKey: true, altKey: false, shiftKey: false }, true],
  ])('%s against %j: %s', (combo, e, want) => {
    expect(matches(combo, e)).toBe(want);
  });

  test('a press finds its action', () => {
    const keys = defaultHotkeys('linux');
    expect(actionFor(keys, press('Alt+ArrowRight'))).toBe('next-session');
    expect(actionFor(keys, press('Alt+Shift+ArrowRight'))).toBe('next-tab');
    expect(actionFor(keys, press('Ctrl+K'))).toBeUndefined();
  });

  test('key names', () => {
    expect(keyName({ key: 'a', code: 'KeyA', metaKey: false, ctrlKey: false, altKey: false, shiftKey: false })).toBe('A');
    expect(keyName({ key: 'Tab', code: 'Tab', metaKey: false, ctrlKey: false, altKey: false, shiftKey: false })).toBe('Tab');
  });
});

describe('recording', () => {
  const keys = defaultHotkeys('darwin');
  test.each([
    ['Ctrl+K', { kind: 'accept', combo: 'Ctrl+K', warning: 'The shell reads Ctrl+K as a control character, and will stop seeing it.' }],
    ['Ctrl+Shift+K', { kind: 'accept', combo: 'Ctrl+Shift+K' }],
    ['Alt+B', { kind: 'accept', combo: 'Alt+B', warning: 'Programs read Alt+B as a meta key, and will stop seeing it.' }],
    ['Alt+Shift+B', { kind: 'accept', combo: 'Alt+Shift+B', warning: 'Programs read Alt+B as a meta key, and will stop seeing it.' }],
    ['Cmd+Ctrl+K', { kind: 'accept', combo: 'Cmd+Ctrl+K' }],
    ['Cmd+Alt+B', { kind: 'accept', combo: 'Cmd+Alt+B' }],
    ['Ctrl+Alt+K', { kind: 'accept', combo: 'Ctrl+Alt+K' }],
    ['Cmd+F', { kind: 'refuse', message: 'That is already find in the terminal.' }],
    ['Cmd+ArrowUp', { kind: 'refuse', message: 'That is already previous group or layout.' }],
    ['Cmd+T', { kind: 'accept', combo: 'Cmd+T' }], // its own combination
    ['K', { kind: 'refuse', message: 'A shortcut needs Ctrl, Alt or Command held with it.' }],
    ['Shift+K', { kind: 'refuse', message: 'A shortcut needs Ctrl, Alt or Command held with it.' }],
    ['F5', { kind: 'refuse', message: 'A shortcut needs Ctrl, Alt or Command held with it.' }],
    ['Shift+F5', { kind: 'accept', combo: 'Shift+F5' }],
    ['Shift+PageUp', { kind: 'refuse', message: 'That is already scroll up a page.' }],
    ['Escape', { kind: 'cancel' }],
    ['Shift', { kind: 'ignore' }],
    ['Meta', { kind: 'ignore' }],
  ])('%s for new-session', (combo, want) => {
    expect(recordKey(keys, 'new-session', press(combo))).toEqual(want);
  });

  test('the default removes the change; another combination is kept', () => {
    const o = withRecorded({}, 'darwin', 'new-session', 'Ctrl+K');
    expect(o).toEqual({ 'new-session': 'Ctrl+K' });
    expect(withRecorded(o, 'darwin', 'new-session', 'Cmd+T')).toEqual({});
  });

  test('only actions of the table and text values are kept from the setting', () => {
    expect(parseOverrides('{"find":"Ctrl+K","nope":"Ctrl+J","copy":5}')).toEqual({ find: 'Ctrl+K' });
    expect(parseOverrides('not json')).toEqual({});
    expect(parseOverrides('[1]')).toEqual({});
    expect(parseOverrides(undefined)).toEqual({});
    expect(effectiveHotkeys('linux', { find: 'Ctrl+K' }).find).toBe('Ctrl+K');
  });

  test('menu accelerators drop Arrow from arrow key names', () => {
    const m = menuAccelerators(defaultHotkeys('darwin'));
    expect(m['next-group']).toBe('Cmd+Down');
    expect(m['follow-output']).toBe('Cmd+Shift+Down');
    expect(m['scroll-page-up']).toBe('Shift+PageUp');
  });

  test('combinations a browser keeps', () => {
    expect(browserKeeps('Ctrl+T')).toBe(true);
    expect(browserKeeps('Ctrl+Tab')).toBe(true);
    expect(browserKeeps('Ctrl+w')).toBe(true);
    expect(browserKeeps('Ctrl+F')).toBe(false);
    expect(browserKeeps('Cmd+T')).toBe(false);
  });
});
