import type { Pane } from './layouts';

// Orders that navigation walks through when a layout is up.

/** Sessions a group pane offers as its own: its tabs that no other pane shows. */
export function freeTabs(pane: Pane, panes: Pane[]): string[] {
  if (pane.kind !== 'group') return [];
  const elsewhere = new Set<string>();
  for (const p of panes) {
    if (p === pane) continue;
    if (p.kind === 'session') elsewhere.add(p.session.id);
    if (p.kind === 'group' && p.shown) elsewhere.add(p.shown.id);
  }
  return pane.tabs.map((t) => t.id).filter((id) => !elsewhere.has(id));
}

/** Every session the panes offer, in pane order. */
export function paneSessions(panes: Pane[]): string[] {
  const out: string[] = [];
  for (const p of panes) {
    if (p.kind === 'session') out.push(p.session.id);
    else if (p.kind === 'group') out.push(...freeTabs(p, panes));
  }
  return out.filter((id, i) => out.indexOf(id) === i);
}

/** Sessions on screen: each pane's shown session. */
export function shownSessions(panes: Pane[]): string[] {
  const out: string[] = [];
  for (const p of panes) {
    if (p.kind === 'session') out.push(p.session.id);
    else if (p.kind === 'group' && p.shown) out.push(p.shown.id);
  }
  return out;
}

/** The pane that shows a session (or offers it as a tab), if any. */
export function paneOf(panes: Pane[], sessionId: string | undefined): Pane | undefined {
  if (!sessionId) return undefined;
  return (
    panes.find((p) => (p.kind === 'session' && p.session.id === sessionId) || (p.kind === 'group' && p.shown?.id === sessionId)) ??
    panes.find((p) => p.kind === 'group' && freeTabs(p, panes).includes(sessionId))
  );
}
