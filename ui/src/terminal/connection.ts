// The connection rules of a terminal view, apart from sockets and timers: reconnecting with
// back-off, the queue of messages sent while a connection opens, and the view's role from the
// service's viewer messages.

export const maxFailures = 5;
export const firstDelayMs = 1000;
export const maxDelayMs = 16000;
export const maxOpeningQueue = 200;

export type Role = 'primary' | 'passive' | 'undecided';

export type AfterClose = { kind: 'retry'; waitMs: number } | { kind: 'lost' };

/** Failures in a row and the wait before the next attempt. */
export class Backoff {
  failures = 0;
  delay = firstDelayMs;

  /** A connection opened: the next failure starts from the beginning. */
  opened(): void {
    this.failures = 0;
    this.delay = firstDelayMs;
  }

  /** A connection closed without the view asking: retry after the current delay, or give up. */
  closed(): AfterClose {
    this.failures++;
    if (this.failures >= maxFailures) return { kind: 'lost' };
    const waitMs = this.delay;
    this.delay = Math.min(this.delay * 2, maxDelayMs);
    return { kind: 'retry', waitMs };
  }
}

/** Messages sent while the connection is still opening: the newest 200, in order. */
export class OpeningQueue<T> {
  private items: T[] = [];

  push(m: T): void {
    this.items.push(m);
    if (this.items.length > maxOpeningQueue) this.items.shift();
  }

  /** Everything queued, oldest first; the queue is empty afterwards. */
  drain(): T[] {
    const out = this.items;
    this.items = [];
    return out;
  }

  clear(): void {
    this.items = [];
  }

  get length(): number {
    return this.items.length;
  }
}

/** The role now, whether it turns passive after the grace period, and whether to claim control. */
export interface RoleChange {
  role: Role;
  passiveLater: boolean;
  claim: boolean;
}

/** A `viewer` message: primary at once, else undecided until the grace period passes. */
export function roleFromViewer(role: unknown): RoleChange {
  return role === 'primary' ? { role: 'primary', passiveLater: false, claim: false } : { role: 'undecided', passiveLater: true, claim: false };
}

/** A `primary_changed` message: nobody primary means claim it; else primary exactly when it names us. */
export function roleFromPrimaryChanged(id: string, ownId: string): RoleChange {
  if (id === '') return { role: 'undecided', passiveLater: false, claim: true };
  return { role: id === ownId ? 'primary' : 'passive', passiveLater: false, claim: false };
}
