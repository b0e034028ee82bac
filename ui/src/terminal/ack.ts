// When a terminal view acknowledges the output it has written. The service sends a view that
// acknowledges at most a window of output (256 KiB) beyond its last acknowledgement, and sends
// more once half of that is acknowledged; the rest waits in the service's history, so a view that
// draws slowly is no longer flooded with output it cannot show. Acknowledging every write would
// only add messages: a view acknowledges after each `ackEveryBytes` written, and whenever it has
// written everything it holds, so a view that keeps up is never held back.

export const ackEveryBytes = 32768;

export class AckPacer {
  private acked = 0;
  private unacked = 0;

  /** A new connection, which the view joins by acknowledging `seq`, the last frame it shows. */
  start(seq: number): void {
    this.acked = seq;
    this.unacked = 0;
  }

  /**
   * Output up to frame `seq` is written (`bytes` more of it); `idle` says nothing more is waiting.
   * Returns the number to acknowledge now, or undefined.
   */
  written(seq: number, bytes: number, idle: boolean): number | undefined {
    this.unacked += bytes;
    if (seq <= this.acked) return undefined;
    if (!idle && this.unacked < ackEveryBytes) return undefined;
    this.acked = seq;
    this.unacked = 0;
    return seq;
  }
}

export function ackMessage(seq: number): string {
  return JSON.stringify({ type: 'ack', seq });
}
