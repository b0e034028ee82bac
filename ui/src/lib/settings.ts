import { bridge } from './bridge';

// Settings are text values. With the desktop shell they live in its store: a copy of its
// `settings` is taken at start and every write goes through `writeSetting`. In a plain browser
// they live in local storage.
let copy: Record<string, string> | undefined;

function shellCopy(): Record<string, string> | undefined {
  if (copy === undefined) {
    const b = bridge();
    if (!b) return undefined;
    copy = {};
    const s = b.settings;
    if (s && typeof s === 'object') for (const [k, v] of Object.entries(s)) if (typeof v === 'string') copy[k] = v;
  }
  return copy;
}

/** The page events that tell the views a group of settings changed. */
export const settingEvents = {
  view: 'tolvane:view-settings',
  terminal: 'tolvane:terminal-settings',
  theme: 'tolvane:theme',
  hotkeys: 'tolvane:hotkeys-changed',
} as const;

const viewKeys = new Set(['layoutTabBar', 'experimentalBrowserSessions']);
const terminalKeys = new Set(['terminalLinksEnabled', 'copyCleanByDefault']);

/** Which page event a write of `key` is announced with, if any. */
export function eventForKey(key: string): string | undefined {
  if (viewKeys.has(key) || key.startsWith('browser')) return settingEvents.view;
  if (terminalKeys.has(key)) return settingEvents.terminal;
  if (key === 'hotkeys') return settingEvents.hotkeys;
  return undefined;
}

export function announce(event: string, detail?: unknown): void {
  if (typeof window.dispatchEvent !== 'function') return;
  window.dispatchEvent(new CustomEvent(event, { detail }));
}

export function readSetting(key: string): string | undefined {
  const c = shellCopy();
  if (c) return c[key];
  try {
    return localStorage.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

export function writeSetting(key: string, value: string): void {
  const c = shellCopy();
  if (c) {
    c[key] = value;
    bridge()?.writeSetting?.(key, value);
  } else {
    try {
      localStorage.setItem(key, value);
    } catch {
      // Storage full or disabled: the setting lasts for this page only.
    }
  }
  const ev = eventForKey(key);
  if (ev) announce(ev, { key, value });
}

export function readFlag(key: string, def: boolean): boolean {
  const v = readSetting(key);
  if (v === 'true') return true;
  if (v === 'false') return false;
  return def;
}

export function writeFlag(key: string, on: boolean): void {
  writeSetting(key, on ? 'true' : 'false');
}

/** The flags with their defaults. */
export const flagDefaults: Record<string, boolean> = {
  autoCloseOnExit: true,
  doubleClickEdits: true,
  notificationsEnabled: true,
  finishNotificationsEnabled: false,
  terminalLinksEnabled: true,
  copyCleanByDefault: false,
  layoutTabBar: true,
  experimentalBrowserSessions: false,
  experimentalAgentControl: false,
  browserBlockContent: false,
  browserBlockDangerous: false,
  browserAgentScript: false,
};

export function flag(key: keyof typeof flagDefaults & string): boolean {
  return readFlag(key, flagDefaults[key] ?? false);
}

/** Settings that take one of a few values; the first is the default, anything else reads as it. */
export const choices = {
  notificationFormat: ['777', '9'],
  browserCookieScope: ['group', 'app', 'session'],
  browserPermissions: ['allow', 'ask', 'deny'],
  browserSearchEngine: ['google', 'duckduckgo', 'bing', 'brave', 'startpage'],
  browserAgentControl: ['off', 'read', 'act'],
  browserAgentOriginMode: ['list', 'deny', 'all'],
} as const;

export type ChoiceKey = keyof typeof choices;

export function parseChoice<K extends ChoiceKey>(key: K, text: string | undefined): (typeof choices)[K][number] {
  const values = choices[key] as readonly string[];
  return (values.includes(text ?? '') ? text : values[0]) as (typeof choices)[K][number];
}

export function choice<K extends ChoiceKey>(key: K): (typeof choices)[K][number] {
  return parseChoice(key, readSetting(key));
}

export const defaultScrollback = 5000;
export const maxScrollback = 100000;

export function parseScrollback(text: string | undefined): number {
  const n = Number(text);
  if (text === undefined || text.trim() === '' || !Number.isFinite(n) || n <= 0) return defaultScrollback;
  return Math.min(maxScrollback, Math.round(n));
}

export function scrollbackSetting(): number {
  return parseScrollback(readSetting('terminalScrollback'));
}

export const defaultFinishDelay = 6;
export const maxFinishDelay = 3600;

/** Seconds a session must have been busy before its going quiet is news. */
export function parseFinishDelay(text: string | undefined): number {
  const n = Number(text);
  if (text === undefined || text.trim() === '' || !Number.isFinite(n)) return defaultFinishDelay;
  return Math.min(maxFinishDelay, Math.max(0, Math.round(n)));
}

export function finishDelaySetting(): number {
  return parseFinishDelay(readSetting('finishNotificationDelay'));
}

export const macSounds = ['Basso', 'Blow', 'Bottle', 'Frog', 'Funk', 'Glass', 'Hero', 'Morse', 'Ping', 'Pop', 'Purr', 'Sosumi', 'Submarine', 'Tink'];
export const windowsSounds: { name: string; label: string }[] = [
  { name: 'IM', label: 'Instant message' },
  { name: 'Mail', label: 'Mail' },
  { name: 'Reminder', label: 'Reminder' },
  { name: 'SMS', label: 'Text message' },
];

/** The sounds a platform offers, the default (empty) first. */
export function soundOptions(platform: string): { name: string; label: string }[] {
  if (platform === 'win32') return [{ name: '', label: 'Windows default' }, { name: 'none', label: 'None' }, ...windowsSounds];
  return [{ name: '', label: 'macOS default' }, { name: 'none', label: 'None' }, ...macSounds.map((s) => ({ name: s, label: s }))];
}

/** Empty (the system's default), none, or a name of the platform's list; anything else is empty. */
export function parseSound(text: string | undefined, platform: string): string {
  const t = text ?? '';
  return soundOptions(platform).some((o) => o.name === t) ? t : '';
}

export function defaultWorkDir(): string {
  return readSetting('defaultWorkDir') || bridge()?.homeDir || '~';
}

export interface Size {
  cols: number;
  rows: number;
}

export function parseSize(text: string | undefined): Size | undefined {
  const m = /^([0-9]+)x([0-9]+)$/.exec(text ?? '');
  if (!m) return undefined;
  const cols = Number(m[1]);
  const rows = Number(m[2]);
  if (cols < 1 || rows < 1 || cols > 65535 || rows > 65535) return undefined;
  return { cols, rows };
}

export function rememberedSize(): Size | undefined {
  return parseSize(readSetting('terminalSize'));
}

let sizeWrittenAt = -Infinity;
let sizeTimer: ReturnType<typeof setTimeout> | undefined;
let pendingSize: string | undefined;

/** The last size any view had: written at once the first time, then at most once a second. */
export function rememberSize(size: Size): void {
  const text = `${size.cols}x${size.rows}`;
  pendingSize = text;
  if (sizeTimer !== undefined) return;
  const wait = sizeWrittenAt + 1000 - Date.now();
  const write = () => {
    sizeTimer = undefined;
    sizeWrittenAt = Date.now();
    if (pendingSize !== undefined && readSetting('terminalSize') !== pendingSize) writeSetting('terminalSize', pendingSize);
    pendingSize = undefined;
  };
  if (wait <= 0) write();
  else sizeTimer = setTimeout(write, wait);
}
