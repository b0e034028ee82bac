// A saved screen is replayed into an ordinary buffer, so a full-screen program's last screen is
// kept by turning the first switch into the alternate screen into a plain new line.
const altScreenEntry = '\x1b[?1049h\x1b[H';

export function snapshotText(serialised: string): string {
  return serialised.replace(altScreenEntry, '\r\n');
}

/** The service refuses a snapshot request whose body is larger than this. */
export const maxSnapshotBytes = 262144;
/** Lines of scrollback a snapshot keeps when they fit. */
export const snapshotScrollback = 1000;

/** The size in bytes of the request body that carries `screen`. */
export function snapshotBodyBytes(screen: string): number {
  return new TextEncoder().encode(JSON.stringify({ screen })).byteLength;
}

/**
 * The snapshot with as many of the newest scrollback lines as fit under the service's limit, or
 * undefined when not even the screen alone fits. `serialise(n)` gives the terminal's content with
 * its last n scrollback lines.
 */
export function fitSnapshot(serialise: (scrollback: number) => string, max = maxSnapshotBytes): string | undefined {
  const at = (n: number) => snapshotText(serialise(n));
  const full = at(snapshotScrollback);
  if (snapshotBodyBytes(full) <= max) return full;
  let best: string | undefined;
  let lo = 0;
  let hi = snapshotScrollback - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const text = at(mid);
    if (snapshotBodyBytes(text) <= max) {
      best = text;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return best;
}
