import { jsonObject } from './json';
import type { Session } from './types';

export type ClientStatus = 'working' | 'waiting' | 'standby' | 'idle' | 'dead';

export const statusLabel: Record<ClientStatus, string> = {
  working: 'Running',
  waiting: 'Needs you',
  standby: 'Waiting',
  idle: 'Idle',
  dead: 'Exited',
};

export interface Ack {
  leftAt: number;
  forOutput: number;
}

export const idleAfterMs = 600000;

export function timeMs(text: string): number {
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : 0;
}

/** The status the user sees: a session they have looked at since its last output is not news. */
export function clientStatus(s: Session, onScreen: boolean, ack: Ack | undefined, now: number): ClientStatus {
  if (s.status === 'dead' || s.status === 'working') return s.status;
  if (onScreen) return 'waiting';
  if (ack && ack.forOutput >= timeMs(s.last_output)) return now - ack.leftAt > idleAfterMs ? 'idle' : 'standby';
  return 'waiting';
}

/** The stored acknowledgements: entries with numeric `leftAt` and `forOutput`; anything else is dropped. */
export function parseAcks(text: string | undefined): Record<string, Ack> {
  const out: Record<string, Ack> = {};
  for (const [id, v] of Object.entries(jsonObject(text) ?? {})) {
    const a = v as Partial<Ack> | null;
    if (a && typeof a === 'object' && Number.isFinite(a.leftAt) && Number.isFinite(a.forOutput)) out[id] = { leftAt: a.leftAt!, forOutput: a.forOutput! };
  }
  return out;
}

/**
 * Acknowledgements after sessions leave the screen at `now`: each one that is neither working
 * nor dead is acknowledged for its last output; acknowledgements of unlisted sessions go.
 */
export function acknowledge(acks: Record<string, Ack>, left: Session[], listed: Set<string>, now: number): Record<string, Ack> {
  let out = acks;
  for (const s of left) {
    if (s.status === 'working' || s.status === 'dead') continue;
    if (out === acks) out = { ...acks };
    out[s.id] = { leftAt: now, forOutput: timeMs(s.last_output) };
  }
  for (const id of Object.keys(out)) {
    if (listed.has(id)) continue;
    if (out === acks) out = { ...acks };
    delete out[id];
  }
  return out;
}
