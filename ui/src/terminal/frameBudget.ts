// One output scheduler for the whole page. Every terminal view's output pipeline is a lane; once a
// frame the scheduler lets the lanes write. The lane with keyboard focus, and any lane with only a
// little output waiting (an echo, a prompt), writes first and without limit, so typing never waits
// behind another view's flood. The other lanes share a byte budget per frame, taken in turn, and
// the budget follows the measured frame time: it shrinks while frames run long and grows back
// while they are short, so the page keeps drawing at a usable rate. A lane that gets no turn keeps
// its output and catches up later; nothing is dropped or reordered here.

export interface Lane {
  /** Bytes waiting to be written. */
  readonly pending: number;
  /** Writes at most `limit` bytes now; returns how many were taken (0 when it could not write). */
  flush(limit: number): number;
}

export interface FrameClock {
  now(): number;
  /** Calls `run` on the next animation frame; returns a cancel function. */
  frame(run: () => void): () => void;
  /** Calls `run` after `ms`; returns a cancel function. */
  after(ms: number, run: () => void): () => void;
}

export interface BudgetOptions {
  /** The most one lane writes at once. */
  batchBytes: number;
  /** A lane with at most this much waiting counts as interactive. */
  smallBytes: number;
  /** The background budget per frame: where it starts, and its floor and ceiling. */
  startBytes: number;
  minBytes: number;
  maxBytes: number;
  /** Frames longer than this shrink the budget by half; shorter than `fastMs` grow it by a quarter. */
  slowMs: number;
  fastMs: number;
  /** A frame is run after this long even when the page draws no frames (a hidden page). */
  fallbackMs: number;
}

export const defaultBudget: BudgetOptions = {
  batchBytes: 65536,
  smallBytes: 1024,
  startBytes: 65536,
  minBytes: 8192,
  maxBytes: 524288,
  // Floods are kept to about a frame and a half at 60 Hz: an echo waits behind at most one frame
  // of their drawing. With 50 ms a keystroke beside a flooding pane took 60 ms or more to show.
  slowMs: 24,
  fastMs: 14,
  fallbackMs: 100,
};

export class FrameBudget {
  private readonly waiting = new Set<Lane>();
  /** Lanes in the order they take background turns; the one served last moves to the back. */
  private order: Lane[] = [];
  private focused: Lane | undefined;
  private cancelFrame: (() => void) | undefined;
  private cancelFallback: (() => void) | undefined;
  private budget: number;
  private readonly opts: BudgetOptions;

  constructor(
    private readonly clock: FrameClock,
    opts: Partial<BudgetOptions> = {},
  ) {
    this.opts = { ...defaultBudget, ...opts };
    this.budget = this.opts.startBytes;
  }

  /** The background budget for the next frame, in bytes. */
  get bytesPerFrame(): number {
    return this.budget;
  }

  /** Gives `lane` a turn on the next frame. */
  request(lane: Lane): void {
    if (!this.order.includes(lane)) this.order.push(lane);
    this.waiting.add(lane);
    if (this.cancelFrame) return;
    this.cancelFrame = this.clock.frame(() => this.run(true));
    this.cancelFallback = this.clock.after(this.opts.fallbackMs, () => this.run(false));
  }

  /** The lane whose view has keyboard focus, if any. */
  setFocused(lane: Lane | undefined): void {
    this.focused = lane;
  }

  blur(lane: Lane): void {
    if (this.focused === lane) this.focused = undefined;
  }

  /** True when `lane` writes as soon as it can rather than waiting for its turn. */
  isForeground(lane: Lane): boolean {
    return lane === this.focused;
  }

  forget(lane: Lane): void {
    this.waiting.delete(lane);
    this.order = this.order.filter((l) => l !== lane);
    if (this.focused === lane) this.focused = undefined;
  }

  private run(onFrame: boolean): void {
    this.cancelFrame?.();
    this.cancelFallback?.();
    this.cancelFrame = undefined;
    this.cancelFallback = undefined;
    const start = this.clock.now();
    const lanes = this.order.filter((l) => this.waiting.has(l));
    this.waiting.clear();
    const background: Lane[] = [];
    for (const lane of lanes) {
      if (lane === this.focused || lane.pending <= this.opts.smallBytes) lane.flush(this.opts.batchBytes);
      else background.push(lane);
    }
    let left = this.budget;
    for (const lane of background) {
      if (left <= 0) {
        this.waiting.add(lane);
        continue;
      }
      const taken = lane.flush(Math.min(this.opts.batchBytes, left));
      left -= taken;
      if (taken > 0) this.toBack(lane);
    }
    // A lane asks again when its write ends; one still waiting needs the next frame.
    if (this.waiting.size && !this.cancelFrame) {
      const again = [...this.waiting];
      this.waiting.clear();
      for (const lane of again) this.request(lane);
    }
    // How long this frame takes, its drawing included, is known when the next one starts; a run by
    // the timer says nothing about drawing.
    if (onFrame && background.length) this.clock.frame(() => this.adapt(this.clock.now() - start));
  }

  private adapt(frameMs: number): void {
    const o = this.opts;
    if (frameMs > o.slowMs) this.budget = Math.max(o.minBytes, Math.floor(this.budget / 2));
    else if (frameMs < o.fastMs) this.budget = Math.min(o.maxBytes, Math.floor(this.budget * 1.25));
  }

  private toBack(lane: Lane): void {
    const i = this.order.indexOf(lane);
    if (i >= 0) this.order.splice(i, 1);
    this.order.push(lane);
  }
}

const browserClock: FrameClock = {
  now: () => performance.now(),
  frame(run) {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  },
  after(ms, run) {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
};

let shared: FrameBudget | undefined;

/** The scheduler every terminal view of this page shares. */
export function pageBudget(): FrameBudget {
  shared ??= new FrameBudget(browserClock);
  return shared;
}
