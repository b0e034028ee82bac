import { describe, expect, test } from 'vitest';
import { defaultHotkeys } from '../lib/hotkeys';
import { decideKey, dropQueryReplies, encodeKey, type KeyEvent } from './keys';

function press(combo: string, extra: Partial<KeyEvent> = {}): KeyEvent {
  const parts = combo.split('+');
  const key = parts.pop()!;
  const code = /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : /^[0-9]$/.test(key) ? `Digit${key}` : '';
  return {
    key,
    code,
    metaKey: parts.includes('Cmd'),
    ctrlKey: parts.includes('Ctrl'),
    altKey: parts.includes('Alt'),
    shiftKey: parts.includes('Shift'),
    ...extra,
  };
}

describe('encodeKey', () => {
  test.each([
    ['Ctrl+a', false, '\x01'],
    ['Ctrl+C', false, '\x03'],
    ['Ctrl+c', false, '\x03'],
    ['Ctrl+[', false, '\x1b'],
    ['Ctrl+_', false, '\x1f'],
    ['Ctrl+@', false, '\x00'],
    ['Ctrl+\\', false, '\x1c'],
    ['Ctrl+1', false, '1'],
    ['a', false, 'a'],
    ['Shift+A', false, 'A'],
    ['é', false, 'é'],
    ['😀', false, '😀'],
    [' ', false, ' '],
    ['Alt+a', false, undefined],
    ['Ctrl+Alt+a', false, undefined],
    ['Enter', false, '\r'],
    ['Shift+Enter', false, '\r'],
    ['Backspace', false, '\x7f'],
    ['Tab', false, '\t'],
    ['Shift+Tab', false, '\x1b[Z'],
    ['Escape', false, '\x1b'],
    ['ArrowUp', false, '\x1b[A'],
    ['ArrowDown', false, '\x1b[B'],
    ['ArrowRight', false, '\x1b[C'],
    ['ArrowLeft', false, '\x1b[D'],
    ['ArrowUp', true, '\x1bOA'],
    ['ArrowDown', true, '\x1bOB'],
    ['ArrowRight', true, '\x1bOC'],
    ['ArrowLeft', true, '\x1bOD'],
    ['Home', false, '\x1b[H'],
    ['End', false, '\x1b[F'],
    ['Home', true, '\x1bOH'],
    ['End', true, '\x1bOF'],
    ['Delete', false, '\x1b[3~'],
    ['PageUp', false, '\x1b[5~'],
    ['PageDown', false, '\x1b[6~'],
    ['PageUp', true, '\x1b[5~'],
    // Modified named keys keep the terminal component's modifier forms.
    ['Ctrl+ArrowLeft', false, undefined],
    ['Alt+ArrowLeft', false, undefined],
    ['Shift+ArrowUp', false, undefined],
    ['F5', false, undefined],
    ['Shift', false, undefined],
  ] as [string, boolean, string | undefined][])('%s (application cursor %s)', (combo, app, want) => {
    expect(encodeKey(press(combo), app)).toBe(want);
  });
});

describe('decideKey', () => {
  const linux = { hotkeys: defaultHotkeys('linux'), platform: 'linux', applicationCursor: false, hasSelection: false };
  const mac = { ...linux, hotkeys: defaultHotkeys('darwin'), platform: 'darwin' };
  test.each([
    ['find is a hotkey', 'Ctrl+f', linux, { kind: 'hotkey', action: 'find' }],
    ['Cmd+F finds on macOS', 'Cmd+f', mac, { kind: 'hotkey', action: 'find' }],
    ['copy without a selection sends Ctrl+C', 'Ctrl+c', linux, { kind: 'send', data: '\x03' }],
    ['copy with a selection copies', 'Ctrl+c', { ...linux, hasSelection: true }, { kind: 'hotkey', action: 'copy' }],
    ['Cmd+C without a selection sends nothing on macOS', 'Cmd+c', mac, { kind: 'withhold', keep: false }],
    ['Ctrl+C is an interrupt on macOS', 'Ctrl+c', mac, { kind: 'send', data: '\x03' }],
    ['paste is a hotkey', 'Ctrl+v', linux, { kind: 'hotkey', action: 'paste' }],
    ['follow output', 'Ctrl+Shift+ArrowDown', linux, { kind: 'hotkey', action: 'follow-output' }],
    ['page up scrolls', 'Shift+PageUp', linux, { kind: 'hotkey', action: 'scroll-page-up' }],
    ['workspace hotkeys are not the view\'s', 'Alt+ArrowRight', linux, { kind: 'pass' }],
    ['Ctrl+Shift+letter never reaches the session', 'Ctrl+Shift+K', linux, { kind: 'withhold', keep: false }],
    ['Ctrl+Shift+Enter is kept from the terminal too', 'Ctrl+Shift+Enter', linux, { kind: 'withhold', keep: true }],
    ['Ctrl+Shift+arrow is kept from the terminal too', 'Ctrl+Shift+ArrowUp', linux, { kind: 'withhold', keep: true }],
    ['Cmd+Enter is kept from the terminal on macOS', 'Cmd+Enter', mac, { kind: 'withhold', keep: true }],
    ['Cmd+Shift+K is withheld on macOS', 'Cmd+Shift+K', mac, { kind: 'withhold', keep: false }],
    ['Ctrl+Shift+A is a control character on macOS', 'Ctrl+Shift+A', mac, { kind: 'send', data: '\x01' }],
    ['Cmd with Ctrl elsewhere is left to the terminal', 'Ctrl+Cmd+k', linux, { kind: 'pass' }],
    ['application cursor mode', 'ArrowUp', { ...linux, applicationCursor: true }, { kind: 'send', data: '\x1bOA' }],
    ['Alt with a letter is left to the terminal', 'Alt+b', linux, { kind: 'pass' }],
  ] as [string, string, Parameters<typeof decideKey>[1], unknown][])('%s', (_n, combo, ctx, want) => {
    expect(decideKey(press(combo), ctx)).toEqual(want);
  });

  test.each([
    ['composing', { isComposing: true }],
    ['an input method key', { keyCode: 229 }],
    ['a dead key', { key: 'Dead' }],
  ])('keys while %s are left alone, hotkeys included', (_n, extra) => {
    const ctx = { hotkeys: defaultHotkeys('linux'), platform: 'linux', applicationCursor: false, hasSelection: true };
    expect(decideKey(press('a', extra), ctx)).toEqual({ kind: 'pass' });
    expect(decideKey(press('Ctrl+c', extra), ctx)).toEqual({ kind: 'pass' });
  });
});

describe('dropQueryReplies', () => {
  test.each([
    ['cursor position report', '\x1b[24;80R', ''],
    ['device attributes', '\x1b[?1;2c', ''],
    ['secondary device attributes', '\x1b[>0;276;0c', ''],
    ['reply between typed text', 'ab\x1b[3;1Rcd', 'abcd'],
    ['arrow keys stay', '\x1b[A\x1b[B', '\x1b[A\x1b[B'],
    ['typed letters c and R stay', 'cR', 'cR'],
    ['other sequences stay', '\x1b[200~x\x1b[201~', '\x1b[200~x\x1b[201~'],
  ])('%s', (_n, input, want) => {
    expect(dropQueryReplies(input)).toBe(want);
  });
});
