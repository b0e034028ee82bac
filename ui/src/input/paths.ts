// File paths in terminal output, and file paths typed into a shell.

export interface PathMatch {
  /** The path as printed, without trailing punctuation or a line and column. */
  path: string;
  /** Where it starts and ends (exclusive) in the line, in UTF-16 units. */
  start: number;
  end: number;
}

// A path starts at the start of a line or after white space, a quote, a backtick, an opening
// bracket, < or =; it runs up to white space, a quote, a backtick, <, >, |, * or ?.
const candidate = /(^|[\s'"`([{<=])((?:~\/|\/|[A-Za-z]:[\\/])[^\s'"`<>|*?]*)/g;
const trailingPunctuation = /[.,;:!)\]}]+$/;
const lineAndColumn = /:\d+(?::\d+)?$/;

function trimPath(p: string): string {
  for (;;) {
    const t = p.replace(trailingPunctuation, '').replace(lineAndColumn, '');
    if (t === p) return p;
    p = t;
  }
}

export function findPaths(line: string): PathMatch[] {
  const out: PathMatch[] = [];
  for (const m of line.matchAll(candidate)) {
    const start = m.index! + m[1].length;
    const path = trimPath(m[2]);
    const rest = path.startsWith('~') ? path.slice(1) : /^[A-Za-z]:/.test(path) ? path.slice(2) : path;
    if (rest.length < 2) continue;
    out.push({ path, start, end: start + path.length });
  }
  return out;
}

export const pathCacheMs = 3000;
export const pathCacheLimit = 500;

/** Answers of the desktop shell's path check, kept for a few seconds per path. */
export class PathCache {
  private entries = new Map<string, { at: number; resolved: string | undefined }>();

  get(path: string, now: number): { resolved: string | undefined } | undefined {
    const e = this.entries.get(path);
    if (!e || now - e.at > pathCacheMs) return undefined;
    return { resolved: e.resolved };
  }

  set(path: string, resolved: string | undefined, now: number): void {
    if (this.entries.size > pathCacheLimit) this.entries.clear();
    this.entries.set(path, { at: now, resolved });
  }

  get size(): number {
    return this.entries.size;
  }
}

/** A path quoted for the platform's shell so that it is read as one word. */
export function quoteForShell(path: string, platform: string): string {
  if (platform === 'win32') {
    return /^[\p{L}\p{N}._\-\\/:]+$/u.test(path) ? path : `'${path.replace(/'/g, "''")}'`;
  }
  if (/[\x00-\x1f\x7f]/.test(path)) return `'${path.replace(/'/g, `'\\''`)}'`;
  return path.replace(/[^\p{L}\p{N}._\-/@%+:,=]/gu, (c) => `\\${c}`);
}

/** What dropping files pastes: each path quoted, separated by blanks, and one blank after. */
export function dropText(paths: string[], platform: string): string {
  if (!paths.length) return '';
  return paths.map((p) => quoteForShell(p, platform)).join(' ') + ' ';
}
