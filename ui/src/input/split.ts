// The service closes a WebSocket message above 32 KiB, so input leaves in pieces no larger than
// that. A piece never ends inside a UTF-8 character, and never inside a bracketed-paste marker,
// so a program that reads piece by piece still sees whole characters and whole markers.

export const maxInputMessage = 32768;

const markers = ['\x1b[200~', '\x1b[201~'].map((m) => new TextEncoder().encode(m));

/** Where a piece that would end at `end` must end instead so that nothing is cut in two. */
function safeEnd(bytes: Uint8Array, start: number, end: number): number {
  let cut = end;
  // Back up to the first byte of the character that the cut would split.
  while (cut > start && (bytes[cut] & 0xc0) === 0x80) cut--;
  // A marker that starts before the cut and runs past it moves the cut to its start.
  for (let at = Math.max(start, cut - 5); at < cut; at++) {
    if (bytes[at] !== 0x1b) continue;
    for (const m of markers) {
      if (at + m.length <= cut) continue;
      let same = true;
      for (let i = 0; i < m.length && at + i < bytes.length; i++) {
        if (bytes[at + i] !== m[i]) {
          same = false;
          break;
        }
      }
      if (same) return at > start ? at : cut;
    }
  }
  // A piece that is all continuation bytes (not UTF-8 at all) is cut where it must be.
  return cut > start ? cut : end;
}

/** The bytes in order, in pieces of at most `max` bytes each. */
export function splitInput(bytes: Uint8Array, max = maxInputMessage): Uint8Array[] {
  if (bytes.byteLength <= max) return bytes.byteLength ? [bytes] : [];
  const out: Uint8Array[] = [];
  let start = 0;
  while (start < bytes.byteLength) {
    let end = Math.min(start + max, bytes.byteLength);
    if (end < bytes.byteLength) end = safeEnd(bytes, start, end);
    out.push(bytes.subarray(start, end));
    start = end;
  }
  return out;
}
