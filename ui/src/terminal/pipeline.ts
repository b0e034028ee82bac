import type { Terminal } from '@xterm/xterm';
import { RepaintAligner, alignerHoldMs, type ScreenInfo } from '../lib/aligner';
import { defaultBudget, pageBudget, type FrameBudget, type Lane } from './frameBudget';

export const batchBytes = defaultBudget.batchBytes;
const smallBytes = defaultBudget.smallBytes;
export const writeBoundMs = 2000;

interface Chunk {
  data: Uint8Array;
  /** The output frame's sequence number; 0 for text of the view's own. */
  seq: number;
}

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

// Output reaches the terminal in batches, one write at a time, paced by animation frames through
// the page's shared scheduler, so a flood of output cannot freeze the page nor hold up another view.
export class OutputPipeline implements Lane {
  private queue: Chunk[] = [];
  private queued = 0;
  /** The last numbered frame taken whole from the queue, and the bytes taken since the last write. */
  private takenSeq = 0;
  private takenBytes = 0;
  private writing = false;
  private epoch = 0;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private decoder = new TextDecoder();
  private aligner = new RepaintAligner();
  /** Set after a (re)connect: the first write's end triggers sending the size. */
  firstAfterConnect = false;

  constructor(
    private readonly term: Terminal,
    private readonly onFirstWrite: () => void,
    /**
     * Called when a write has ended: every frame up to `seq` is in the terminal, `bytes` more of
     * output since the last call. The service sends a view more as it hears of this.
     */
    private readonly onWritten: (seq: number, bytes: number) => void = () => {},
    private readonly scheduler: FrameBudget = pageBudget(),
  ) {}

  get pending(): number {
    return this.queued;
  }

  push(data: Uint8Array, seq = 0): void {
    if (data.byteLength === 0) return;
    this.queue.push({ data, seq });
    this.queued += data.byteLength;
    // The view being typed into writes a little output (an echo, a prompt) at once, so it does not
    // wait a frame (long frames, while other views flood); a flood, there or anywhere, is written
    // once a frame, so drawing it leaves the machine time to produce it.
    if (!this.writing && this.scheduler.isForeground(this) && this.queued <= smallBytes) this.flush();
    else this.schedule();
  }

  /** Marks this view as the one being typed into (or not). */
  setFocused(focused: boolean): void {
    if (focused) this.scheduler.setFocused(this);
    else this.scheduler.blur(this);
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
    this.takenSeq = 0;
    this.takenBytes = 0;
    this.writing = false;
    this.decoder = new TextDecoder();
    this.aligner.reset();
    // Through the write queue, so output already handed to the terminal cannot land after it.
    this.term.write('\x1bc');
  }

  dispose(): void {
    this.epoch++;
    this.cancelTimers();
    this.scheduler.forget(this);
    this.queue = [];
    this.queued = 0;
  }

  private cancelTimers(): void {
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  private schedule(): void {
    this.scheduler.request(this);
  }

  // A chunk of a full batch or more, when it comes first, is taken whole only when the limit
  // allows a full batch; a smaller turn splits it.
  private take(limit: number): Uint8Array | undefined {
    if (this.queue.length === 0) return undefined;
    if (this.queue[0].data.byteLength >= batchBytes && limit >= batchBytes) {
      const head = this.queue.shift()!;
      this.queued -= head.data.byteLength;
      if (head.seq > 0) this.takenSeq = head.seq;
      return head.data;
    }
    const parts: Uint8Array[] = [];
    let n = 0;
    while (this.queue.length && n < limit) {
      const head = this.queue[0];
      const room = limit - n;
      if (head.data.byteLength <= room) {
        parts.push(head.data);
        n += head.data.byteLength;
        this.queue.shift();
        if (head.seq > 0) this.takenSeq = head.seq;
      } else {
        parts.push(head.data.subarray(0, room));
        this.queue[0] = { data: head.data.subarray(room), seq: head.seq };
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

  /** Writes up to `limit` bytes (one write); returns how many were taken from the queue. */
  flush(limit = batchBytes): number {
    if (this.writing) return 0;
    const bytes = this.take(Math.max(1, limit));
    const taken = bytes?.byteLength ?? 0;
    this.takenBytes += taken;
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
      return taken;
    }
    this.writing = true;
    const epoch = this.epoch;
    // Output the aligner held back goes out with this write, so it is counted here too.
    const upTo = this.takenSeq;
    const wroteBytes = this.takenBytes;
    this.takenBytes = 0;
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
      this.onWritten(upTo, wroteBytes);
      if (this.queued > 0) this.schedule();
      else if (this.aligner.holding && this.retryTimer === undefined)
        this.retryTimer = setTimeout(() => {
          this.retryTimer = undefined;
          this.flush();
        }, alignerHoldMs);
    };
    this.term.write(out, done);
    return taken;
  }
}
