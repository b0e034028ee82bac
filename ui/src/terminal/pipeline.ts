import type { Terminal } from '@xterm/xterm';
import { RepaintAligner, alignerHoldMs, type ScreenInfo } from '../lib/aligner';

export const batchBytes = 65536;
export const flushFallbackMs = 100;
export const writeBoundMs = 2000;

export function screenOf(term: Terminal): ScreenInfo {
  return {
    rows: term.rows,
    cols: term.cols,
    alternate: term.buffer.active.type === 'alternate',
    lines() {
      const b = term.buffer.normal;
      const out: string[] = [];
      for (let i = 0; i < term.rows; i++) out.push(b.getLine(b.baseY + i)?.translateToString(true) ?? '');
      return out;
    },
  };
}

// Output reaches the terminal in batches, one write at a time, paced by animation frames, so a
// flood of output cannot freeze the page.
export class OutputPipeline {
  private queue: Uint8Array[] = [];
  private queued = 0;
  private writing = false;
  private epoch = 0;
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private decoder = new TextDecoder();
  private aligner = new RepaintAligner();
  /** Set after a (re)connect: the first write's end triggers sending the size. */
  firstAfterConnect = false;

  constructor(
    private readonly term: Terminal,
    private readonly onFirstWrite: () => void,
  ) {}

  push(data: Uint8Array): void {
    if (data.byteLength === 0) return;
    this.queue.push(data);
    this.queued += data.byteLength;
    if (this.queued >= batchBytes && !this.writing) this.flush();
    else this.schedule();
  }

  pushText(text: string): void {
    this.push(new TextEncoder().encode(text));
  }

  get idle(): boolean {
    return !this.writing && this.queued === 0 && !this.aligner.holding;
  }

  /** Drops everything pending and clears the terminal, in order with what was already written. */
  reset(): void {
    this.epoch++;
    this.cancelTimers();
    this.queue = [];
    this.queued = 0;
    this.writing = false;
    this.decoder = new TextDecoder();
    this.aligner.reset();
    // Through the write queue, so output already handed to the terminal cannot land after it.
    this.term.write('\x1bc');
  }

  dispose(): void {
    this.epoch++;
    this.cancelTimers();
    this.queue = [];
    this.queued = 0;
  }

  private cancelTimers(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== undefined) clearTimeout(this.timer);
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.frame = 0;
    this.timer = undefined;
    this.retryTimer = undefined;
  }

  private schedule(): void {
    if (this.frame || this.timer !== undefined) return;
    const run = () => {
      if (this.frame) cancelAnimationFrame(this.frame);
      if (this.timer !== undefined) clearTimeout(this.timer);
      this.frame = 0;
      this.timer = undefined;
      this.flush();
    };
    this.frame = requestAnimationFrame(run);
    this.timer = setTimeout(run, flushFallbackMs);
  }

  private take(): Uint8Array | undefined {
    if (this.queue.length === 0) return undefined;
    if (this.queue[0].byteLength >= batchBytes) {
      const whole = this.queue.shift()!;
      this.queued -= whole.byteLength;
      return whole;
    }
    const parts: Uint8Array[] = [];
    let n = 0;
    while (this.queue.length && n < batchBytes) {
      const head = this.queue[0];
      const room = batchBytes - n;
      if (head.byteLength <= room) {
        parts.push(head);
        n += head.byteLength;
        this.queue.shift();
      } else {
        parts.push(head.subarray(0, room));
        this.queue[0] = head.subarray(room);
        n += room;
      }
    }
    this.queued -= n;
    if (parts.length === 1) return parts[0];
    const out = new Uint8Array(n);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.byteLength;
    }
    return out;
  }

  private flush(): void {
    if (this.writing) return;
    const bytes = this.take();
    const text = bytes ? this.decoder.decode(bytes, { stream: true }) : '';
    const out = this.aligner.take(text, screenOf(this.term), performance.now());
    if (out === '') {
      if (this.aligner.holding) {
        if (this.retryTimer === undefined)
          this.retryTimer = setTimeout(() => {
            this.retryTimer = undefined;
            this.flush();
          }, alignerHoldMs);
      }
      if (this.queued > 0) this.schedule();
      return;
    }
    this.writing = true;
    const epoch = this.epoch;
    let finished = false;
    // A write whose callback never comes (a hidden page) must not hold the queue forever.
    const bound = setTimeout(() => done(), writeBoundMs);
    const done = () => {
      if (finished) return;
      finished = true;
      clearTimeout(bound);
      if (epoch !== this.epoch) return;
      this.writing = false;
      if (this.firstAfterConnect) {
        this.firstAfterConnect = false;
        this.onFirstWrite();
      }
      if (this.queued > 0) this.schedule();
      else if (this.aligner.holding && this.retryTimer === undefined)
        this.retryTimer = setTimeout(() => {
          this.retryTimer = undefined;
          this.flush();
        }, alignerHoldMs);
    };
    this.term.write(out, done);
  }
}
