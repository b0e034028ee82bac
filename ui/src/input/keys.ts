// What a key press in a terminal view does: a hotkey of the view, bytes the view sends itself,
// a combination that must never reach the session, or a key left to the terminal component.
import { actionFor, type Hotkeys, type KeyPress } from '../lib/hotkeys';

export interface KeyEvent extends KeyPress {
  isComposing?: boolean;
  keyCode?: number;
}

// Replies the terminal component makes to device-attribute and cursor-position queries: the
// service's own emulator answers those, and an echo of them lands in the shell as typed junk.
const queryReply = /\x1b\[[0-9;?>-]*[cR]/g;

export function dropQueryReplies(text: string): string {
  return text.replace(queryReply, '');
}

/** The hotkeys a terminal view carries out itself. */
export const viewActions = new Set(['find', 'copy', 'paste', 'follow-output', 'scroll-page-up', 'scroll-page-down']);

const plainKeys: Record<string, string> = {
  Enter: '\r',
  Backspace: '\x7f',
  Tab: '\t',
  Escape: '\x1b',
  Delete: '\x1b[3~',
  PageUp: '\x1b[5~',
  PageDown: '\x1b[6~',
};

const cursorKeys: Record<string, string> = {
  ArrowUp: 'A',
  ArrowDown: 'B',
  ArrowRight: 'C',
  ArrowLeft: 'D',
  Home: 'H',
  End: 'F',
};

/** The bytes the view sends for a key itself, or undefined when the terminal component decides. */
export function encodeKey(e: KeyEvent, applicationCursor: boolean): string | undefined {
  const chars = [...e.key];
  if (chars.length === 1) {
    if (e.altKey) return undefined;
    if (e.ctrlKey) {
      const code = e.key.toUpperCase().codePointAt(0)!;
      if (code >= 64 && code <= 95) return String.fromCharCode(code - 64);
    }
    return e.key;
  }
  // Named keys with Ctrl or Alt carry modifier forms that the terminal component knows.
  if (e.ctrlKey || e.altKey) return undefined;
  if (e.key === 'Tab') return e.shiftKey ? '\x1b[Z' : '\t';
  if (e.key in plainKeys) return e.shiftKey && e.key !== 'Enter' && e.key !== 'Backspace' && e.key !== 'Escape' ? undefined : plainKeys[e.key];
  if (e.key in cursorKeys) return e.shiftKey ? undefined : (applicationCursor ? '\x1bO' : '\x1b[') + cursorKeys[e.key];
  return undefined;
}

/** The platform's shortcut modifier: Command on macOS, Ctrl+Shift elsewhere. */
export function isShortcutCombo(e: KeyEvent, platform: string): boolean {
  if (platform === 'darwin') return e.metaKey && !e.ctrlKey && !e.altKey;
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey;
}

function composing(e: KeyEvent): boolean {
  return !!e.isComposing || e.keyCode === 229 || e.key === 'Process' || e.key === 'Dead';
}

export type KeyDecision =
  // An input method or the terminal component handles the key as it would anyway.
  | { kind: 'pass' }
  // One of the view's own hotkeys.
  | { kind: 'hotkey'; action: string }
  // The view sends these bytes and nobody else sees the key.
  | { kind: 'send'; data: string }
  // Never sent to the session; `keep` also keeps it from the terminal component.
  | { kind: 'withhold'; keep: boolean };

export interface KeyContext {
  hotkeys: Hotkeys;
  platform: string;
  applicationCursor: boolean;
  hasSelection: boolean;
}

export function decideKey(e: KeyEvent, ctx: KeyContext): KeyDecision {
  if (composing(e)) return { kind: 'pass' };
  const action = actionFor(ctx.hotkeys, e);
  if (action && viewActions.has(action) && (action !== 'copy' || ctx.hasSelection)) return { kind: 'hotkey', action };
  if (isShortcutCombo(e, ctx.platform)) {
    const keep = e.key === 'Enter' || e.key.startsWith('Arrow');
    return { kind: 'withhold', keep };
  }
  if (e.metaKey) return { kind: 'pass' };
  const data = encodeKey(e, ctx.applicationCursor);
  return data === undefined ? { kind: 'pass' } : { kind: 'send', data };
}
