import { describe, expect, it } from 'vitest';
import type { Terminal } from '@xterm/xterm';
import { FrameBudget, type FrameClock } from './frameBudget';
import { OutputPipeline, maxBacklogBytes } from './pipeline';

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
    write(text: string, done: () => void) {
      written.push(text);
      done();
    },
  } as unknown as Terminal;
  let behind = 0;
  const pipeline = new OutputPipeline(term, () => {}, () => behind++, budget);
  const draw = () => {
    const due = frames;
    frames = [];
    for (const f of due) f();
  };
  return { pipeline, budget, written, draw, behind: () => behind };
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

  it('writes the focused view at once, without waiting for a frame, a batch at a time', () => {
    const { pipeline, written } = setup(4096);
    pipeline.setFocused(true);
    pipeline.push(bytes('e'), 1);
    expect(written).toEqual(['e']);
    pipeline.push(bytes('x'.repeat(70000)), 2);
    expect(written.join('').length).toBe(70001);
    pipeline.setFocused(false);
    pipeline.push(bytes('y'), 3);
    expect(written.join('').length).toBe(70001);
  });

  it.each([
    // [what was written before falling behind, the sequence number to resume after]
    ['nothing', 0, 0],
    ['part of the first frame', 100, 1],
    ['the whole first frame', 65536, 1],
  ])('falls behind after %s: drops the rest and resumes from there', (_what, first, resume) => {
    const { pipeline, written, draw, behind } = setup(first || 4096);
    const frame = 65536;
    let seq = 1;
    pipeline.push(bytes('a'.repeat(frame)), seq++);
    if (first) draw();
    expect(written.join('').length).toBe(first);
    while (behind() === 0) pipeline.push(bytes('b'.repeat(frame)), seq++);
    expect(pipeline.pending).toBeGreaterThan(maxBacklogBytes);
    expect(pipeline.dropBacklog()).toBe(resume);
    // What was started is finished; nothing after it stays queued.
    for (let i = 0; i < 1000 && pipeline.pending > 0; i++) draw();
    expect(written.join('').length).toBe(first === 0 ? 0 : frame);
  });
});
