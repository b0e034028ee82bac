// The connection rules of a terminal view, apart from sockets and timers: reconnecting with
// back-off, the queue of messages sent while a connection opens, the view's role from the
// service's viewer messages, and what each socket event means for the view. The controller only
// carries out what these rules return.
import { jsonObject } from '../lib/json';
import { receiveFrame } from '../lib/receive';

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

/** What to do when a socket opens. */
export type OnOpen =
  /** An older attempt's socket: nothing. */
  | 'stale'
  /** The view is gone: close the socket. */
  | 'close'
  /** Go live and send what was queued while it opened. */
  | 'live';

/** What to do when a socket closes (or could not be made). */
export type OnClose = { kind: 'ignore'; why: 'stale' | 'stopped' | 'disposed' } | AfterClose;

/** What to do with a binary message. */
export type OnFrame =
  | { kind: 'none' }
  /** Clear the view and close the socket: the next connection starts over from the beginning. */
  | { kind: 'reset' }
  | { kind: 'write'; seq: number; gap: boolean; data: Uint8Array };

/** What to do with a text message. */
export type OnText =
  | { kind: 'none' }
  /** The session ended: stop reconnecting. */
  | { kind: 'exit' }
  /** The session could not start: stop reconnecting and show why. */
  | { kind: 'failed'; message: string; dir?: string }
  /** The service no longer holds what follows the view's position: clear the view. */
  | { kind: 'resync' }
  /** The role changes; `refit` when becoming primary should size the session to this view now. */
  | { kind: 'role'; change: RoleChange; refit: boolean };

/**
 * One view's connection through its attempts. Every socket event carries the number of the attempt
 * that made the socket, so events of an abandoned socket are stale and change nothing.
 */
export class ConnectionMachine {
  private generation = 0;
  private stopped = false;
  private disposed = false;
  private readonly backoff = new Backoff();
  /** The last output frame taken; a new connection resumes after it. */
  private seq = 0;
  private viewerId = '';
  private ring = '';

  get lastSeq(): number {
    return this.seq;
  }

  /** The number of the latest attempt. */
  get attempt(): number {
    return this.generation;
  }

  /** A new attempt: its number, or undefined once the view is gone. */
  begin(): number | undefined {
    if (this.disposed) return undefined;
    return ++this.generation;
  }

  /** The current socket is being dropped on purpose: its later events are stale. */
  abandon(): void {
    this.generation++;
  }

  isCurrent(gen: number): boolean {
    return gen === this.generation;
  }

  /** The query of a new connection: where to resume, the size to start with, the view's ring. */
  query(size: { cols: number; rows: number } | undefined): string {
    const q = new URLSearchParams({ last_seq: String(this.seq) });
    if (size) {
      q.set('cols', String(size.cols));
      q.set('rows', String(size.rows));
    }
    if (this.ring) q.set('ring', this.ring);
    return q.toString();
  }

  opened(gen: number): OnOpen {
    if (!this.isCurrent(gen)) return 'stale';
    if (this.disposed) return 'close';
    this.backoff.opened();
    return 'live';
  }

  closed(gen: number): OnClose {
    if (!this.isCurrent(gen)) return { kind: 'ignore', why: 'stale' };
    if (this.disposed) return { kind: 'ignore', why: 'disposed' };
    if (this.stopped) return { kind: 'ignore', why: 'stopped' };
    return this.backoff.closed();
  }

  frame(gen: number, msg: Uint8Array): OnFrame {
    if (!this.isCurrent(gen)) return { kind: 'none' };
    const r = receiveFrame(this.seq, msg);
    switch (r.kind) {
      case 'ignore':
      case 'duplicate':
        return { kind: 'none' };
      case 'reset':
        this.seq = 0;
        return { kind: 'reset' };
      case 'write':
        this.seq = r.seq;
        return r;
    }
  }

  text(gen: number, raw: string): OnText {
    if (!this.isCurrent(gen)) return { kind: 'none' };
    const m = jsonObject(raw);
    switch (m?.type) {
      case 'exit':
        this.stop();
        return { kind: 'exit' };
      case 'error':
        this.stop();
        return { kind: 'failed', message: String(m.data ?? ''), dir: typeof m.dir === 'string' && m.dir ? m.dir : undefined };
      case 'resync_required':
        this.seq = 0;
        return { kind: 'resync' };
      case 'viewer':
        this.viewerId = typeof m.id === 'string' ? m.id : '';
        if (typeof m.ring === 'string') this.ring = m.ring;
        // A new connection's role: its size goes out after the first write, as for any connect.
        return { kind: 'role', change: roleFromViewer(m.role), refit: false };
      case 'primary_changed':
        return { kind: 'role', change: roleFromPrimaryChanged(typeof m.id === 'string' ? m.id : '', this.viewerId), refit: true };
    }
    return { kind: 'none' };
  }

  /** Reconnecting stops until `retry`. */
  stop(): void {
    this.stopped = true;
  }

  /** The user asked to try again: reconnecting resumes, with a fresh back-off. */
  retry(): void {
    this.stopped = false;
    this.backoff.opened();
  }

  dispose(): void {
    this.disposed = true;
  }
}
