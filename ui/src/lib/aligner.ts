// Full-screen programs often repaint by homing the cursor and clearing every line. When the
// content above grew since the last paint, the top lines would be overwritten instead of
// scrolled into the history; the aligner spots such repaints and scrolls first.

const ESC = '\x1b';
const start = `${ESC}[H${ESC}[2K`;
const clearDown = `${ESC}[2K${ESC}[1B`;
const clearOnly = `${ESC}[2K`;
const cursorShown = `${ESC}[?25h`;

export const alignerHoldMs = 150;
export const alignerHoldBytes = 262144;

export interface ScreenInfo {
  rows: number;
  cols: number;
  /** True while the alternate buffer is active: repaints there are left alone. */
  alternate: boolean;
  /** The lines the terminal shows now (normal buffer), top to bottom. */
  lines(): string[];
}

type Run = { complete: false } | { complete: true; end: number; cleared: number };

/** Scans the clearing run that follows a home at `at` (which points at ESC[H). */
function clearingRun(text: string, at: number): Run {
  let i = at + 3;
  let cleared = 0;
  for (;;) {
    if (text.startsWith(clearDown, i)) {
      cleared++;
      i += clearDown.length;
      continue;
    }
    const rest = text.length - i;
    // Cut short: the run may continue with the next chunk.
    if (rest < clearDown.length && clearDown.startsWith(text.slice(i))) return { complete: false };
    if (text.startsWith(clearOnly, i)) {
      cleared++;
      i += clearOnly.length;
    }
    return { complete: true, end: i, cleared };
  }
}

function qualifies(cleared: number, rows: number): boolean {
  return cleared >= rows - 1 && cleared >= 4;
}

/** Length of the longest suffix of `text` that is a proper start of the redraw opener. */
function partialStart(text: string): number {
  for (let n = Math.min(start.length - 1, text.length); n > 0; n--) {
    if (start.startsWith(text.slice(text.length - n))) return n;
  }
  return 0;
}

export class RepaintAligner {
  private held = '';
  private heldSince = 0;

  /** Text kept back, waiting for the rest of a repaint. */
  get holding(): boolean {
    return this.held.length > 0;
  }

  reset(): void {
    this.held = '';
    this.heldSince = 0;
  }

  /**
   * Takes the next piece of output and returns what may be written now. Call with an empty
   * string to re-examine held text once time has passed.
   */
  take(data: string, screen: ScreenInfo, now: number): string {
    if (data !== '') {
      if (this.held === '') this.heldSince = now;
      this.held += data;
    }
    let out = '';
    for (;;) {
      const text = this.held;
      if (text === '') return out;
      const at = this.findStart(text, screen.rows);
      if (at < 0) {
        const keep = partialStart(text);
        out += text.slice(0, text.length - keep);
        this.held = text.slice(text.length - keep);
        if (keep < text.length) this.heldSince = now;
        if (keep > 0 && now - this.heldSince >= alignerHoldMs) {
          out += this.held;
          this.held = '';
        }
        return out;
      }
      if (at > 0) {
        out += text.slice(0, at);
        this.held = text.slice(at);
        this.heldSince = now;
        continue;
      }
      // The held text begins with a repaint.
      const run = clearingRun(text, 0);
      const expired = now - this.heldSince >= alignerHoldMs || text.length >= alignerHoldBytes;
      if (!run.complete) {
        if (!expired) return out;
        out += text;
        this.held = '';
        return out;
      }
      const endAt = text.indexOf(cursorShown, run.end);
      let redrawEnd: number;
      if (endAt >= 0) redrawEnd = endAt + cursorShown.length;
      else if (expired) redrawEnd = text.length;
      else return out;
      const redraw = text.slice(0, redrawEnd);
      out += alignRedraw(redraw, screen);
      this.held = text.slice(redrawEnd);
      this.heldSince = now;
    }
  }

  /** Index of the first repaint that qualifies, or of an unfinished possible one; -1 if none. */
  private findStart(text: string, rows: number): number {
    let from = 0;
    for (;;) {
      const at = text.indexOf(start, from);
      if (at < 0) return -1;
      const run = clearingRun(text, at);
      if (!run.complete || qualifies(run.cleared, rows)) return at;
      from = at + 1;
    }
  }
}

const blankRun = /[\s\u00a0]+/g;
export function normaliseLine(line: string): string {
  return line.replace(blankRun, ' ').trim();
}

/** Prefixes a complete repaint with the scroll that keeps lines it would overwrite. */
export function alignRedraw(redraw: string, screen: ScreenInfo): string {
  if (screen.alternate) return redraw;
  const rows = screen.rows;
  const current = screen.lines().slice(0, rows).map(normaliseLine);
  const next = paintedLines(redraw, rows, screen.cols).map(normaliseLine);
  const c = bestOffset(current, next, rows);
  if (c > 0 && c < rows) return `${ESC}[${rows};1H${'\n'.repeat(c)}${redraw}`;
  return redraw;
}

/** The offset of the current screen at which the repaint's first lines continue, or 0. */
export function bestOffset(current: string[], next: string[], rows: number): number {
  let best = -1;
  let bestRun = 0;
  for (let c = 0; c < rows && c < current.length; c++) {
    let run = 0;
    let nonEmpty = 0;
    while (c + run < current.length && run < next.length && current[c + run] === next[run]) {
      if (current[c + run] !== '') nonEmpty++;
      run++;
    }
    const reachesBottom = c + run >= current.length;
    const ok = nonEmpty >= 3 || (reachesBottom && run >= 2 && nonEmpty >= 1);
    if (ok && run > bestRun) {
      best = c;
      bestRun = run;
    }
  }
  return best < 0 ? 0 : best;
}

/** A small interpreter: the lines a repaint leaves on a screen of `rows` rows. */
export function paintedLines(text: string, rows: number, cols: number): string[] {
  const width = Math.max(1, cols);
  const grid: string[][] = Array.from({ length: rows }, () => []);
  let row = 0;
  let col = 0;
  const clamp = () => {
    row = Math.max(0, Math.min(rows - 1, row));
    col = Math.max(0, Math.min(width - 1, col));
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === ESC) {
      const kind = text[i + 1];
      if (kind === '[') {
        // Parameter bytes, then intermediate bytes (a blank in CSI 2 SP q), then the final byte.
        let j = i + 2;
        while (j < text.length && text.charCodeAt(j) >= 0x30 && text.charCodeAt(j) <= 0x3f) j++;
        const params = text.slice(i + 2, j);
        let k = j;
        while (k < text.length && text.charCodeAt(k) >= 0x20 && text.charCodeAt(k) <= 0x2f) k++;
        if (k >= text.length) break;
        const final = text[k];
        i = k + 1;
        if (k > j || params.startsWith('?') || /[<=>]/.test(params)) continue;
        const nums = params.split(';').map((p) => (p === '' ? 0 : Number(p)));
        const n = Math.max(1, nums[0] || 0);
        switch (final) {
          case 'A': row -= n; break;
          case 'B': row += n; break;
          case 'C': col += n; break;
          case 'D': col -= n; break;
          case 'G': col = n - 1; break;
          case 'H':
          case 'f':
            row = Math.max(1, nums[0] || 0) - 1;
            col = Math.max(1, nums[1] || 0) - 1;
            break;
          case 'K': {
            const mode = nums[0] || 0;
            const line = grid[row];
            if (mode === 0) line.length = Math.min(line.length, col);
            else if (mode === 1) for (let k = 0; k <= col && k < line.length; k++) line[k] = ' ';
            else line.length = 0;
            break;
          }
          default:
            break;
        }
        clamp();
        continue;
      }
      if (kind === ']' || kind === 'P' || kind === 'X' || kind === '^' || kind === '_') {
        // Operating-system command and the other strings: up to BEL or ESC backslash.
        let j = i + 2;
        while (j < text.length && text[j] !== '\x07' && !(text[j] === ESC && text[j + 1] === '\\')) j++;
        i = j < text.length ? j + (text[j] === '\x07' ? 1 : 2) : text.length;
        continue;
      }
      // Other escapes: intermediate bytes (the ( of ESC ( B) and one final byte.
      let j = i + 1;
      while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j++;
      i = j + 1;
      continue;
    }
    const code = ch.charCodeAt(0);
    if (ch === '\r') col = 0;
    else if (ch === '\n') row = Math.min(rows - 1, row + 1);
    else if (code >= 0x20 && code !== 0x7f) {
      const line = grid[row];
      while (line.length < col) line.push(' ');
      line[col] = ch;
      if (col < width - 1) col++;
    }
    i++;
  }
  return grid.map((l) => l.join(''));
}
