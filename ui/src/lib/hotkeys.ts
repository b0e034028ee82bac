// Hotkeys: the actions, their defaults per platform, how a combination text matches a key press,
// and the rules for recording a new one.
import { jsonObject } from './json';

export interface HotkeyAction {
  action: string;
  description: string;
  mac: string;
  other: string;
}

export const hotkeyActions: HotkeyAction[] = [
  { action: 'find', description: 'Find in the terminal', mac: 'Cmd+F', other: 'Ctrl+F' },
  { action: 'follow-output', description: 'Follow the output again', mac: 'Cmd+Shift+ArrowDown', other: 'Ctrl+Shift+ArrowDown' },
  { action: 'scroll-page-up', description: 'Scroll up a page', mac: 'Shift+PageUp', other: 'Shift+PageUp' },
  { action: 'scroll-page-down', description: 'Scroll down a page', mac: 'Shift+PageDown', other: 'Shift+PageDown' },
  { action: 'copy', description: 'Copy the selection', mac: 'Cmd+C', other: 'Ctrl+C' },
  { action: 'paste', description: 'Paste', mac: 'Cmd+V', other: 'Ctrl+V' },
  { action: 'new-session', description: 'New session', mac: 'Cmd+T', other: 'Ctrl+T' },
  { action: 'close-session', description: 'Close the session', mac: 'Cmd+Shift+W', other: 'Ctrl+W' },
  { action: 'next-session', description: 'Next session', mac: 'Cmd+ArrowRight', other: 'Alt+ArrowRight' },
  { action: 'previous-session', description: 'Previous session', mac: 'Cmd+ArrowLeft', other: 'Alt+ArrowLeft' },
  { action: 'next-tab', description: 'Next tab in the pane', mac: 'Cmd+Shift+ArrowRight', other: 'Alt+Shift+ArrowRight' },
  { action: 'previous-tab', description: 'Previous tab in the pane', mac: 'Cmd+Shift+ArrowLeft', other: 'Alt+Shift+ArrowLeft' },
  { action: 'new-group', description: 'New group', mac: 'Cmd+G', other: 'Ctrl+G' },
  { action: 'next-group', description: 'Next group or layout', mac: 'Cmd+ArrowDown', other: 'Alt+ArrowDown' },
  { action: 'previous-group', description: 'Previous group or layout', mac: 'Cmd+ArrowUp', other: 'Alt+ArrowUp' },
];

const byAction = new Map(hotkeyActions.map((a) => [a.action, a]));

export type Hotkeys = Record<string, string>;

export function defaultHotkeys(platform: string): Hotkeys {
  const mac = platform === 'darwin';
  return Object.fromEntries(hotkeyActions.map((a) => [a.action, mac ? a.mac : a.other]));
}

/** The changes kept in the setting: only actions of the table, only text values. */
export function parseOverrides(text: string | undefined): Hotkeys {
  const out: Hotkeys = {};
  for (const [k, v] of Object.entries(jsonObject(text) ?? {})) if (byAction.has(k) && typeof v === 'string') out[k] = v;
  return out;
}

export function effectiveHotkeys(platform: string, overrides: Hotkeys): Hotkeys {
  return { ...defaultHotkeys(platform), ...overrides };
}

/** What the application menu shows: each action's combination with "Arrow" dropped from arrow keys. */
export function menuAccelerators(keys: Hotkeys): Record<string, string> {
  return Object.fromEntries(Object.entries(keys).map(([a, c]) => [a, c.replace(/Arrow(Up|Down|Left|Right)\b/g, '$1')]));
}

export interface KeyPress {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const modifierKeys = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS', 'AltGraph', 'CapsLock', 'Hyper', 'Super', 'Fn']);

/**
 * The name of the pressed key. Letters and digits come from the physical key, so that Alt or
 * Shift, which change the character, do not change the name.
 */
export function keyName(e: KeyPress): string {
  const code = e.code ?? '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (e.key === ' ') return 'Space';
  if (e.key.length === 1) return e.key.toUpperCase();
  return e.key;
}

interface Combo {
  cmd: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

export function parseCombo(text: string): Combo | undefined {
  const parts = text.split('+');
  // "Ctrl++" names the plus key.
  if (parts.length >= 2 && parts[parts.length - 1] === '' && parts[parts.length - 2] === '') parts.splice(-2, 2, '+');
  const key = parts.pop();
  if (!key) return undefined;
  const c: Combo = { cmd: false, ctrl: false, alt: false, shift: false, key };
  for (const p of parts) {
    if (p === 'Cmd') c.cmd = true;
    else if (p === 'Ctrl') c.ctrl = true;
    else if (p === 'Alt') c.alt = true;
    else if (p === 'Shift') c.shift = true;
    else return undefined;
  }
  return c;
}

/** Each of the four modifiers held exactly if named, and the key's name equal regardless of case. */
export function matches(text: string, e: KeyPress): boolean {
  const c = parseCombo(text);
  if (!c) return false;
  return (
    c.cmd === e.metaKey &&
    c.ctrl === e.ctrlKey &&
    c.alt === e.altKey &&
    c.shift === e.shiftKey &&
    c.key.toLowerCase() === keyName(e).toLowerCase()
  );
}

export function comboText(e: KeyPress): string {
  const mods: string[] = [];
  if (e.metaKey) mods.push('Cmd');
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  return [...mods, keyName(e)].join('+');
}

/** The action a key press stands for, if any. */
export function actionFor(keys: Hotkeys, e: KeyPress): string | undefined {
  for (const a of hotkeyActions) if (keys[a.action] && matches(keys[a.action], e)) return a.action;
  return undefined;
}

export type RecordOutcome =
  | { kind: 'ignore' }
  | { kind: 'cancel' }
  | { kind: 'refuse'; message: string }
  | { kind: 'accept'; combo: string; warning?: string };

function isCharacterKey(name: string): boolean {
  return [...name].length === 1 || name === 'Space';
}

function sameCombo(a: string, b: string): boolean {
  const x = parseCombo(a);
  const y = parseCombo(b);
  return !!x && !!y && x.cmd === y.cmd && x.ctrl === y.ctrl && x.alt === y.alt && x.shift === y.shift && x.key.toLowerCase() === y.key.toLowerCase();
}

/** What pressing `e` does while the combination of `action` is being recorded. */
export function recordKey(keys: Hotkeys, action: string, e: KeyPress): RecordOutcome {
  if (modifierKeys.has(e.key)) return { kind: 'ignore' };
  const name = keyName(e);
  if (name === 'Escape' && !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey) return { kind: 'cancel' };
  const held = e.metaKey || e.ctrlKey || e.altKey;
  if (!held && !(e.shiftKey && !isCharacterKey(name))) return { kind: 'refuse', message: 'A shortcut needs Ctrl, Alt or Command held with it.' };
  const combo = comboText(e);
  for (const a of hotkeyActions) {
    if (a.action !== action && keys[a.action] && sameCombo(keys[a.action], combo)) {
      return { kind: 'refuse', message: `That is already ${a.description.toLowerCase()}.` };
    }
  }
  const letter = /^[A-Z]$/.test(name) ? name : undefined;
  let warning: string | undefined;
  if (letter && !e.metaKey) {
    if (e.ctrlKey && !e.shiftKey && !e.altKey) warning = `The shell reads Ctrl+${letter} as a control character, and will stop seeing it.`;
    else if (e.altKey && !e.ctrlKey) warning = `Programs read Alt+${letter} as a meta key, and will stop seeing it.`;
  }
  return { kind: 'accept', combo, warning };
}

/** The overrides after recording `combo` for `action`: the default itself removes the change. */
export function withRecorded(overrides: Hotkeys, platform: string, action: string, combo: string): Hotkeys {
  const next = { ...overrides };
  const def = defaultHotkeys(platform)[action];
  if (def !== undefined && sameCombo(def, combo)) delete next[action];
  else next[action] = combo;
  return next;
}

// Combinations a plain browser window keeps for itself and never passes to a page.
const browserReserved = ['Ctrl+T', 'Ctrl+W', 'Ctrl+N', 'Ctrl+Tab', 'Ctrl+Shift+T', 'Ctrl+Shift+N', 'Ctrl+Shift+W', 'Ctrl+Shift+Tab'];

export function browserKeeps(combo: string): boolean {
  return browserReserved.some((r) => sameCombo(r, combo));
}

export const browserKeepsNote = 'Your browser keeps this combination for itself, so it never reaches this page.';
