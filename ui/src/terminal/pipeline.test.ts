import { describe, expect, it } from 'vitest';
import type { Terminal } from '@xterm/xterm';
import { FrameBudget, type FrameClock } from './frameBudget';
import { OutputPipeline } from './pipeline';

// Frames run when the test draws one; writes end at once.
function setup(budgetBytes = 4096) {
  let frames: (() => void)[] = [];
  const clock: FrameClock = {
    now: () => 0,
    frame(run) {
      frames.push(run);
      return () => (frames = frames.filter((f) => f !== run));
    },
    after: () => () => {},
  };
  const budget = new FrameBudget(clock, { startBytes: budgetBytes, minBytes: budgetBytes, maxBytes: budgetBytes });
  const written: string[] = [];
  const term = {
    rows: 24,
    cols: 80,
    buffer: { active: { type: 'normal' }, normal: { baseY: 0, getLine: () => undefined } },
    write(text: string, done?: () => void) {
      written.push(text);
      done?.();
    },
  } as unknown as Terminal;
  const reports: [number, number][] = [];
  const pipeline = new OutputPipeline(term, () => {}, (seq, n) => reports.push([seq, n]), budget);
  const draw = () => {
    const due = frames;
    frames = [];
    for (const f of due) f();
  };
  return { pipeline, budget, written, draw, reports };
}

const bytes = (text: string) => new TextEncoder().encode(text);

describe('OutputPipeline', () => {
  it('writes a background view in turns of the frame budget, in order and complete', () => {
    const { pipeline, written, draw } = setup(4096);
    const chunks = Array.from({ length: 5 }, (_, i) => String.fromCharCode(97 + i).repeat(3000));
    chunks.forEach((c, i) => pipeline.push(bytes(c), i + 1));
    draw();
    expect(written.join('').length).toBe(4096);
    for (let i = 0; i < 10 && pipeline.pending > 0; i++) draw();
    expect(written.join('')).toBe(chunks.join(''));
    expect(written.every((w) => w.length <= 4096)).toBe(true);
  });

  it('writes a little output of the focused view at once, and a flood there once a frame, a batch at a time', () => {
    const { pipeline, written, draw } = setup(4096);
    pipeline.setFocused(true);
    pipeline.push(bytes('e'), 1);
    expect(written).toEqual(['e']);
    pipeline.push(bytes('x'.repeat(40000)), 2);
    pipeline.push(bytes('z'.repeat(40000)), 3);
    expect(written.join('').length).toBe(1);
    draw();
    expect(written.join('').length).toBe(1 + 65536);
    draw();
    expect(written.join('').length).toBe(80001);
    pipeline.setFocused(false);
    pipeline.push(bytes('y'), 4);
    expect(written.join('').length).toBe(80001);
  });

  it('reports each write: the last frame written whole and the bytes since the last report', () => {
    const { pipeline, draw, reports } = setup(4096);
    pipeline.push(bytes('a'.repeat(3000)), 1);
    pipeline.push(bytes('b'.repeat(3000)), 2);
    draw();
    // Frame 2 is only partly written: the report names frame 1.
    expect(reports).toEqual([[1, 4096]]);
    pipeline.pushText('[own text]');
    draw();
    expect(reports[1]).toEqual([2, 1904 + 10]);
    expect(pipeline.idle).toBe(true);
    // After a reset the numbering starts over (a new history); nothing from before is reported.
    pipeline.push(bytes('c'.repeat(10)), 3);
    pipeline.reset();
    pipeline.push(bytes('d'), 1);
    for (let i = 0; i < 5; i++) draw();
    expect(reports[reports.length - 1]).toEqual([1, 1]);
  });
});
