import type { DesktopNotification } from './bridge';
import { displayName } from './display';
import type { Session } from './types';

export interface NotifySettings {
  enabled: boolean;
  format: string;
  sound: string;
}

/**
 * The desktop notifications a new session list brings: each session whose notification number
 * grew beyond the last one seen. The first list only records what is there already.
 */
export function newNotifications(
  sessions: Session[],
  seen: Map<string, number>,
  first: boolean,
  s: NotifySettings,
): DesktopNotification[] {
  const out: DesktopNotification[] = [];
  for (const x of sessions) {
    const n = x.notify;
    if (!n) continue;
    const last = seen.get(x.id) ?? 0;
    if (n.seq <= last) continue;
    seen.set(x.id, n.seq);
    if (first || !s.enabled) continue;
    if (n.format !== 'api' && n.format !== s.format) continue;
    const name = displayName(x);
    const title = n.title || name;
    const sound = s.sound === 'none' ? '' : n.sound || s.sound;
    out.push({
      sessionId: x.id,
      title,
      ...(title !== name ? { subtitle: name } : {}),
      body: n.body,
      ...(sound ? { sound } : {}),
    });
  }
  return out;
}
