import { bridge } from './bridge';

// Settings are text values. With the desktop shell they live in its store (a copy is taken at
// start); in a plain browser they live in local storage.
let copy: Record<string, string> | undefined;

function shellCopy(): Record<string, string> | undefined {
  if (copy === undefined) {
    const s = bridge()?.settings;
    copy = s && typeof s === 'object' ? { ...s } : undefined;
  }
  return copy;
}

export function readSetting(key: string): string | undefined {
  const c = shellCopy();
  if (c) return typeof c[key] === 'string' ? c[key] : undefined;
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
    return;
  }
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage full or disabled: the setting lasts for this page only.
  }
}

export function readFlag(key: string, def: boolean): boolean {
  const v = readSetting(key);
  if (v === 'true') return true;
  if (v === 'false') return false;
  return def;
}

export const defaultScrollback = 5000;
export const maxScrollback = 100000;

export function scrollbackSetting(): number {
  const n = Number(readSetting('terminalScrollback'));
  if (!Number.isFinite(n) || n <= 0) return defaultScrollback;
  return Math.min(maxScrollback, Math.round(n));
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
