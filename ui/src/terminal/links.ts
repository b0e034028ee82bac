// Links in terminal output: web addresses, and file paths that the desktop shell says exist.
// A link opens only while the platform's modifier is held (Command on macOS, Ctrl elsewhere).
import type { IDisposable, ILink, ILinkProvider, Terminal } from '@xterm/xterm';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { bridge, platform } from '../lib/bridge';
import { PathCache, findPaths } from '../input/paths';

export interface HoveredLink {
  kind: 'web' | 'file';
  /** The address, or the absolute path of the file. */
  target: string;
}

export function modifierHeld(e: { metaKey: boolean; ctrlKey: boolean }): boolean {
  return platform() === 'darwin' ? e.metaKey : e.ctrlKey;
}

// While the modifier is held the page root says so, so links can look clickable.
let modifierWatch = false;
export function watchLinkModifier(): void {
  if (modifierWatch || typeof window === 'undefined') return;
  modifierWatch = true;
  const root = document.documentElement;
  const update = (e: KeyboardEvent | MouseEvent) => root.classList.toggle('link-modifier-held', modifierHeld(e));
  window.addEventListener('keydown', update, true);
  window.addEventListener('keyup', update, true);
  window.addEventListener('mousemove', update, true);
  window.addEventListener('blur', () => root.classList.remove('link-modifier-held'));
}

const pathCache = new PathCache();

/** The absolute paths of the candidates that exist, asking the shell only about unknown ones. */
async function resolveAll(paths: string[]): Promise<Map<string, string | undefined>> {
  const now = Date.now();
  const out = new Map<string, string | undefined>();
  const ask: string[] = [];
  for (const p of paths) {
    const hit = pathCache.get(p, now);
    if (hit) out.set(p, hit.resolved);
    else if (!ask.includes(p)) ask.push(p);
  }
  const resolve = bridge()?.resolvePaths;
  if (ask.length && resolve) {
    try {
      const answers = await resolve(ask);
      ask.forEach((p, i) => {
        const r = Array.isArray(answers) && typeof answers[i] === 'string' && answers[i] ? (answers[i] as string) : undefined;
        pathCache.set(p, r, Date.now());
        out.set(p, r);
      });
    } catch {
      // Unchecked paths stay plain text.
    }
  }
  return out;
}

function lineText(term: Terminal, y: number): string {
  return term.buffer.active.getLine(y - 1)?.translateToString(true) ?? '';
}

/** Column (1-based) of a position in the line's text, counting wide characters as two cells. */
function cellOf(term: Terminal, y: number, index: number): number {
  const line = term.buffer.active.getLine(y - 1);
  if (!line) return index + 1;
  let text = 0;
  for (let x = 0; x < line.length; x++) {
    const cell = line.getCell(x);
    if (!cell) break;
    if (cell.getWidth() === 0) continue;
    if (text >= index) return x + 1;
    text += cell.getChars().length || 1;
  }
  return index + 1;
}

class PathLinks implements ILinkProvider {
  constructor(
    private readonly term: Terminal,
    private readonly hover: (l: HoveredLink | undefined) => void,
  ) {}

  provideLinks(y: number, callback: (links: ILink[] | undefined) => void): void {
    const found = findPaths(lineText(this.term, y));
    if (!found.length) return callback(undefined);
    void resolveAll(found.map((m) => m.path)).then((resolved) => {
      const links: ILink[] = [];
      for (const m of found) {
        const abs = resolved.get(m.path);
        if (!abs) continue;
        links.push({
          text: m.path,
          range: { start: { x: cellOf(this.term, y, m.start), y }, end: { x: cellOf(this.term, y, m.end) - 1, y } },
          decorations: { underline: true, pointerCursor: true },
          activate: (e) => {
            if (modifierHeld(e)) bridge()?.openPath?.(abs);
          },
          hover: () => this.hover({ kind: 'file', target: abs }),
          leave: () => this.hover(undefined),
        });
      }
      callback(links.length ? links : undefined);
    });
  }
}

/** Turns links on or off in one terminal; the result removes them. */
export function enableLinks(term: Terminal, hover: (l: HoveredLink | undefined) => void): IDisposable {
  const web = new WebLinksAddon(
    (e, uri) => {
      if (!modifierHeld(e)) return;
      const b = bridge();
      if (b) b.openExternal?.(uri);
      else window.open(uri, '_blank', 'noopener');
    },
    { hover: (_e, uri) => hover({ kind: 'web', target: uri }), leave: () => hover(undefined) },
  );
  term.loadAddon(web);
  const parts: IDisposable[] = [web];
  // Without the shell nothing can say whether a printed path exists, so paths stay plain text.
  if (bridge()?.resolvePaths) parts.push(term.registerLinkProvider(new PathLinks(term, hover)));
  return { dispose: () => parts.forEach((p) => p.dispose()) };
}
