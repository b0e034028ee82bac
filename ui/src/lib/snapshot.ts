// A saved screen is replayed into an ordinary buffer, so a full-screen program's last screen is
// kept by turning the first switch into the alternate screen into a plain new line.
const altScreenEntry = '\x1b[?1049h\x1b[H';

export function snapshotText(serialised: string): string {
  return serialised.replace(altScreenEntry, '\r\n');
}
