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
