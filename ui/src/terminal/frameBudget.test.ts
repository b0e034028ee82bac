import { describe, expect, it } from 'vitest';
import { FrameBudget, type FrameClock, type Lane } from './frameBudget';

// Frames run only when the test says so; timers fire when the clock passes them.
class FakeClock implements FrameClock {
  t = 0;
  private frames: (() => void)[] = [];
  private timers: { at: number; run: () => void }[] = [];
  now() {
    return this.t;
  }
  frame(run: () => void) {
    this.frames.push(run);
    return () => {
      this.frames = this.frames.filter((f) => f !== run);
    };
  }
  after(ms: number, run: () => void) {
    const timer = { at: this.t + ms, run };
    this.timers.push(timer);
    return () => {
      this.timers = this.timers.filter((x) => x !== timer);
    };
  }
  /** Lets `ms` pass (the frame's own work), then draws the next frame. */
  drawFrame(ms = 16) {
    this.t += ms;
    const due = this.frames;
    this.frames = [];
    for (const f of due) f();
  }
  passTimers(ms: number) {
    this.t += ms;
    for (const timer of this.timers.filter((x) => x.at <= this.t)) {
      this.timers = this.timers.filter((x) => x !== timer);
      timer.run();
    }
  }
}

// A lane that writes at once and asks again while output is left, as a pipeline does when its
// write ends; `log` records every write in order.
class FakeLane implements Lane {
  pending: number;
  writes: number[] = [];
  constructor(
    readonly name: string,
    bytes: number,
    private readonly budget: FrameBudget,
    private readonly log: string[],
  ) {
    this.pending = bytes;
  }
  flush(limit: number) {
    const n = Math.min(limit, this.pending);
    this.pending -= n;
    this.writes.push(n);
    this.log.push(this.name);
    if (this.pending > 0) this.budget.request(this);
    return n;
  }
}

function setup(opts = {}) {
  const clock = new FakeClock();
  const budget = new FrameBudget(clock, { startBytes: 16384, minBytes: 4096, maxBytes: 65536, ...opts });
  const log: string[] = [];
  const lane = (name: string, bytes: number) => {
    const l = new FakeLane(name, bytes, budget, log);
    budget.request(l);
    return l;
  };
  return { clock, budget, log, lane };
}

describe('FrameBudget', () => {
  it('writes the focused lane first and in full, whatever the floods', () => {
    const { clock, budget, log, lane } = setup();
    const floods = [lane('a', 1 << 20), lane('b', 1 << 20), lane('c', 1 << 20)];
    const typed = lane('typed', 200000);
    budget.setFocused(typed);
    clock.drawFrame();
    expect(log[0]).toBe('typed');
    expect(typed.writes).toEqual([65536]);
    // The floods shared the background budget of one frame.
    expect(floods.reduce((n, f) => n + f.writes.reduce((a, b) => a + b, 0), 0)).toBe(16384);
  });

  it('writes a lane with little waiting before the floods, without a focus', () => {
    const { clock, log, lane } = setup();
    lane('a', 1 << 20);
    lane('echo', 1);
    clock.drawFrame();
    expect(log).toEqual(['echo', 'a']);
  });

  it.each([
    // [frame time in ms, budget after three such frames]
    [80, 4096], // halves to the floor
    [18, 16384], // between the bounds: stays
    [10, 32000], // grows by a quarter each frame
  ])('adapts the background budget to frames of %i ms', (ms, after) => {
    const { clock, budget, lane } = setup();
    lane('a', 1 << 30);
    lane('b', 1 << 30);
    for (let i = 0; i < 4; i++) clock.drawFrame(ms);
    expect(budget.bytesPerFrame).toBe(after);
  });

  it('never grows past its ceiling', () => {
    const { clock, budget, lane } = setup();
    lane('a', 1 << 30);
    for (let i = 0; i < 40; i++) clock.drawFrame(5);
    expect(budget.bytesPerFrame).toBe(65536);
  });

  it('takes the floods in turn, so each one keeps moving and none is lost', () => {
    const { clock, lane } = setup({ startBytes: 4096, minBytes: 4096 });
    const floods = [lane('a', 40000), lane('b', 40000), lane('c', 40000)];
    const perFrame: number[] = [];
    const lastTurn = new Map<FakeLane, number>();
    let longestWait = 0;
    while (floods.some((f) => f.pending > 0) && perFrame.length < 100) {
      const before = floods.map((f) => f.pending);
      clock.drawFrame(60);
      perFrame.push(floods.reduce((n, f, i) => n + before[i] - f.pending, 0));
      floods.forEach((f, i) => {
        if (before[i] === f.pending) return;
        longestWait = Math.max(longestWait, perFrame.length - (lastTurn.get(f) ?? 0));
        lastTurn.set(f, perFrame.length);
      });
    }
    for (const f of floods) expect(f.writes.reduce((a, b) => a + b, 0)).toBe(40000);
    // At the floor the three floods share 4 KiB a frame, all of it used, and take turns.
    expect(Math.max(...perFrame)).toBe(4096);
    expect(perFrame.length).toBe(Math.ceil(120000 / 4096));
    expect(longestWait).toBeLessThanOrEqual(3);
  });

  it('runs on the timer when the page draws no frames, with the budget unchanged', () => {
    const { clock, budget, log, lane } = setup();
    lane('a', 1 << 20);
    clock.passTimers(100);
    expect(log).toEqual(['a']);
    expect(budget.bytesPerFrame).toBe(16384);
  });

  it('forgets a lane that is gone', () => {
    const { clock, budget, log, lane } = setup();
    const a = lane('a', 1 << 20);
    budget.setFocused(a);
    budget.forget(a);
    expect(budget.isForeground(a)).toBe(false);
    clock.drawFrame();
    expect(log).toEqual([]);
  });
});
