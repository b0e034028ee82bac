import { describe, expect, it } from 'vitest';
import { AckPacer, ackEveryBytes, ackMessage } from './ack';

describe('AckPacer', () => {
  it.each([
    // [what, writes as [seq, bytes, idle], the acknowledgements they give]
    ['a busy view acknowledges once per ackEveryBytes', [[1, 20000, false], [2, 20000, false], [3, 20000, false], [4, 20000, false]], [undefined, 2, undefined, 4]],
    ['a view that runs out of output acknowledges at once', [[1, 10, true], [2, 10, false], [3, 10, true]], [1, undefined, 3]],
    ['a large write is acknowledged by itself', [[7, ackEveryBytes, false]], [7]],
    ["text of the view's own (no frame) is never acknowledged", [[0, 40000, true]], [undefined]],
    ['nothing newer than the last acknowledgement: nothing to say', [[1, 10, true], [1, 40000, true]], [1, undefined]],
  ] as [string, [number, number, boolean][], (number | undefined)[]][])('%s', (_what, writes, want) => {
    const p = new AckPacer();
    p.start(0);
    expect(writes.map(([seq, bytes, idle]) => p.written(seq, bytes, idle))).toEqual(want);
  });

  it('starts each connection from the frame the view joined with', () => {
    const p = new AckPacer();
    p.start(0);
    expect(p.written(5, 40000, false)).toBe(5);
    p.start(9);
    expect(p.written(9, 10, true)).toBeUndefined();
    expect(p.written(10, 10, true)).toBe(10);
  });

  it('speaks the service message', () => {
    expect(ackMessage(42)).toBe('{"type":"ack","seq":42}');
  });
});
