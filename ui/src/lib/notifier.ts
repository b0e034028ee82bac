import type { DesktopNotification } from './bridge';
import { timeMs } from './status';
import type { Session } from './types';

export interface NotifySettings {
  enabled: boolean;
  format: string;
  sound: string;
}

function soundFor(own: string | undefined, setting: string): { sound?: string } {
  if (setting === 'none') return {};
  const sound = own || setting;
  return sound ? { sound } : {};
}

const nameOf = (s: Session) => s.title || 'Session';

/**
 * The desktop notifications a new session list brings: each session whose notification number
 * grew beyond the last one seen (the seen number moves on in any case), in a format shown, and
 * raised no earlier than the page was loaded.
 */
export function newNotifications(sessions: Session[], seen: Map<string, number>, loadedAt: number, s: NotifySettings): DesktopNotification[] {
  const out: DesktopNotification[] = [];
  for (const x of sessions) {
    const n = x.notify;
    if (!n) continue;
    const last = seen.get(x.id) ?? 0;
    if (n.seq <= last) continue;
    seen.set(x.id, n.seq);
    if (!s.enabled) continue;
    if (n.format !== 'api' && n.format !== s.format) continue;
    if (timeMs(n.at) < loadedAt) continue;
    const sound = soundFor(n.sound, s.sound);
    if (n.body) out.push({ sessionId: x.id, title: n.title, subtitle: nameOf(x), body: n.body, ...sound });
    else out.push({ sessionId: x.id, title: nameOf(x), body: n.title, ...sound });
  }
  return out;
}

/**
 * The guess that a session finished: it turns `waiting` after being something else for at
 * least the delay. Each session's status is remembered with the time it last stopped being
 * `waiting`.
 */
export class FinishWatcher {
  private last = new Map<string, { status: string; busySince: number }>();

  check(sessions: Session[], now: number, delaySeconds: number, sound: string): DesktopNotification[] {
    const out: DesktopNotification[] = [];
    const listed = new Set<string>();
    for (const x of sessions) {
      listed.add(x.id);
      const prev = this.last.get(x.id);
      if (!prev) {
        this.last.set(x.id, { status: x.status, busySince: now });
        continue;
      }
      if (x.status === prev.status) continue;
      if (x.status === 'waiting') {
        if (now - prev.busySince >= delaySeconds * 1000) out.push({ sessionId: x.id, title: nameOf(x), body: 'Finished.', ...soundFor(undefined, sound) });
        this.last.set(x.id, { status: x.status, busySince: prev.busySince });
      } else {
        this.last.set(x.id, { status: x.status, busySince: prev.status === 'waiting' ? now : prev.busySince });
      }
    }
    for (const id of this.last.keys()) if (!listed.has(id)) this.last.delete(id);
    return out;
  }
}
