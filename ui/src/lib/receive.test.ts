import { describe, expect, test } from 'vitest';
import { receiveFrame, skippedMarker, type Received } from './receive';
import { outputFrame as frame } from './receive.testing';

/** Runs frames through the algorithm the way a view does and returns what reaches the screen. */
function play(frames: Uint8Array[], start = 0): { text: string; last: number; resets: number } {
  let last = start;
  let text = '';
  let resets = 0;
  for (const f of frames) {
    const r: Received = receiveFrame(last, f);
    if (r.kind === 'reset') {
      last = 0;
      resets++;
    } else if (r.kind === 'write') {
      if (r.gap) text += skippedMarker;
      last = r.seq;
      text += new TextDecoder().decode(r.data);
    }
  }
  return { text, last, resets };
}

describe('receiveFrame', () => {
  test('5, 6, 6, 8: duplicate dropped, marker before the gap', () => {
    const got = play([frame(5n, 'a'), frame(6n, 'b'), frame(6n, 'B'), frame(8n, 'c')], 4);
    expect(got.text).toBe(`ab${skippedMarker}c`);
    expect(got.last).toBe(8);
  });

  test('first frame after connecting fresh is written without a marker', () => {
    expect(play([frame(1000n, 'x')]).text).toBe('x');
  });

  test('marker is a dimmed line', () => {
    expect(skippedMarker).toBe('\r\n\x1b[0m\x1b[2m[output skipped: this terminal fell behind]\x1b[0m\r\n');
  });

  test.each([
    { name: 'empty', msg: new Uint8Array(0) },
    { name: 'seven bytes', msg: new Uint8Array(7).fill(1) },
  ])('short message ignored: $name', ({ msg }) => {
    expect(receiveFrame(3, msg).kind).toBe('ignore');
  });

  test('exactly eight bytes is an empty frame', () => {
    const r = receiveFrame(0, frame(1n));
    expect(r).toMatchObject({ kind: 'write', seq: 1, gap: false });
    expect(r.kind === 'write' && r.data.byteLength).toBe(0);
  });

  test.each([
    { seq: 2n ** 53n - 1n, kind: 'write' },
    { seq: 2n ** 53n, kind: 'reset' },
    { seq: 2n ** 64n - 1n, kind: 'reset' },
  ])('sequence $seq is $kind', ({ seq, kind }) => {
    expect(receiveFrame(0, frame(seq)).kind).toBe(kind);
  });

  test('reset forgets the position so the replay from 1 is taken', () => {
    const got = play([frame(10n, 'old'), frame(2n ** 60n, 'bad'), frame(1n, 'new')]);
    expect(got.text).toBe('oldnew');
    expect(got.resets).toBe(1);
  });

  test('reads the number big-endian from a view into a larger buffer', () => {
    const big = new Uint8Array(20);
    const inner = big.subarray(4, 4 + 9);
    new DataView(big.buffer).setBigUint64(4, 258n, false);
    inner[8] = 0x41;
    const r = receiveFrame(257, inner);
    expect(r).toMatchObject({ kind: 'write', seq: 258, gap: false });
    expect(r.kind === 'write' && Array.from(r.data)).toEqual([0x41]);
  });
});
