// For tests: output frames as the service sends them.

/** A binary output message: the sequence number, 8 bytes big-endian, then the text. */
export function outputFrame(seq: bigint, text = ''): Uint8Array {
  const body = new TextEncoder().encode(text);
  const out = new Uint8Array(8 + body.length);
  new DataView(out.buffer).setBigUint64(0, seq, false);
  out.set(body, 8);
  return out;
}
