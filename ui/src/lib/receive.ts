// What a view does with one binary message from the terminal socket.
export const skippedMarker = '\r\n\x1b[0m\x1b[2m[output skipped: this terminal fell behind]\x1b[0m\r\n';

export type Received =
  | { kind: 'ignore' }
  /** The number cannot be held exactly: forget the position, clear the view, reconnect. */
  | { kind: 'reset' }
  | { kind: 'duplicate' }
  | { kind: 'write'; seq: number; gap: boolean; data: Uint8Array };

export function receiveFrame(lastSeq: number, msg: Uint8Array): Received {
  if (msg.byteLength < 8) return { kind: 'ignore' };
  const big = new DataView(msg.buffer, msg.byteOffset, 8).getBigUint64(0, false);
  if (big > BigInt(Number.MAX_SAFE_INTEGER)) return { kind: 'reset' };
  const seq = Number(big);
  if (seq <= lastSeq) return { kind: 'duplicate' };
  return { kind: 'write', seq, gap: lastSeq !== 0 && seq !== lastSeq + 1, data: msg.subarray(8) };
}
