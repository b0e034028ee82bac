// Touch keyboards that autocorrect send a whole corrected word again. The filter turns such a
// resend into backspaces and the changed tail, so the session sees the correction rather than the
// word twice.

export const resetAfterMs = 120000;
export const rebuildWithinMs = 300;

const control = /[\x00-\x1f\x7f]/;
const backspace = '\x7f';

function fold(c: string): string {
  if (c === '\u2018' || c === '\u2019') return "'";
  if (c === '\u201c' || c === '\u201d') return '"';
  return c.toLowerCase();
}

function commonPrefix(a: string[], b: string[], same: (x: string, y: string) => boolean): number {
  let i = 0;
  while (i < a.length && i < b.length && same(a[i], b[i])) i++;
  return i;
}

const exact = (x: string, y: string) => x === y;
const loose = (x: string, y: string) => fold(x) === fold(y);

export class RevisionFilter {
  private previous: string[] | undefined;
  private lastAt = -Infinity;
  private rebuilt: string[] | undefined;
  // How much of the rebuilt text has been sent already (it is held until it differs or grows).
  private rebuiltSent = 0;

  reset(): void {
    this.previous = undefined;
    this.rebuilt = undefined;
    this.rebuiltSent = 0;
  }

  /** True while a resend is being rebuilt; flush() ends it once no more comes. */
  get holding(): boolean {
    return this.rebuilt !== undefined;
  }

  /**
   * Ends a resend that stopped coming. A rebuilt text that only repeated what is shown sends
   * nothing more; one that stopped short was typed all the same and is sent now.
   */
  flush(): string {
    if (this.rebuilt === undefined) return '';
    const prevLength = this.previous?.length ?? 0;
    const out = this.rebuilt.length < prevLength ? this.rebuilt.join('') : this.rebuilt.slice(Math.max(prevLength, this.rebuiltSent)).join('');
    this.previous = this.rebuilt;
    this.rebuilt = undefined;
    this.rebuiltSent = 0;
    return out;
  }

  /** What to send for a chunk of typed text that arrived at `now` (milliseconds). */
  push(text: string, now: number): string {
    const since = now - this.lastAt;
    this.lastAt = now;
    if (control.test(text)) {
      // Held text goes out before the key that ends it.
      const held = this.flush();
      this.reset();
      return held + text;
    }
    if (since > resetAfterMs) this.reset();
    const chunk = [...text];
    let prefix = '';
    if (this.rebuilt !== undefined) {
      if (since <= rebuildWithinMs) return this.rebuild(chunk);
      prefix = this.flush();
    }
    return prefix + this.compare(chunk);
  }

  private compare(chunk: string[]): string {
    const prev = this.previous;
    this.previous = chunk;
    // One character is a key, never a resend of a word.
    if (prev === undefined || chunk.length < 2) return chunk.join('');
    const same = commonPrefix(prev, chunk, exact);
    const alike = commonPrefix(prev, chunk, loose);
    if (chunk.length < prev.length && alike === chunk.length) {
      this.previous = prev;
      this.rebuilt = chunk;
      this.rebuiltSent = 0;
      return '';
    }
    const extends_ = chunk.length > prev.length && same === prev.length;
    if (extends_ || alike >= prev.length || (prev.length >= 8 && alike >= Math.ceil(prev.length / 2))) {
      return backspace.repeat(prev.length - same) + chunk.slice(same).join('');
    }
    return chunk.join('');
  }

  private rebuild(chunk: string[]): string {
    const prev = this.previous ?? [];
    const rebuilt = [...this.rebuilt!, ...chunk];
    this.rebuilt = rebuilt;
    const n = Math.min(prev.length, rebuilt.length);
    const alike = commonPrefix(prev, rebuilt, loose);
    if (alike < n) {
      // The resend differs from what was shown: replace the tail from where they part.
      const same = commonPrefix(prev, rebuilt, exact);
      const out = backspace.repeat(prev.length - same) + rebuilt.slice(same).join('');
      this.previous = rebuilt;
      this.rebuilt = undefined;
      this.rebuiltSent = 0;
      return out;
    }
    if (rebuilt.length <= prev.length) return '';
    const from = Math.max(prev.length, this.rebuiltSent);
    this.rebuiltSent = rebuilt.length;
    return rebuilt.slice(from).join('');
  }
}
