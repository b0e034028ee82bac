import type { Pane, Slots } from './layouts';
import { movePane, selectTab, showGroup, showSession, type SlotEdit } from './paneEdits';

// What a drop onto a pane does. Drag data names a group (from the sidebar or a group chip) or a
// session (from a tab or a pane head); anything else, files above all, is never accepted.

export const groupType = 'application/x-tolvane-group';
export const sessionType = 'application/x-tolvane-session';
export const slotType = 'application/x-tolvane-slot';

export type Dragged = { kind: 'group'; id: string; fromSlot?: string } | { kind: 'session'; id: string; fromSlot?: string };

/** Whether a drag may be dropped on a pane, from the types it carries (data is hidden until the drop). */
export function acceptsDrag(types: readonly string[]): boolean {
  if (types.includes('Files')) return false;
  return types.includes(groupType) || types.includes(sessionType);
}

/** The dragged thing, read at the drop; undefined for anything a pane does not take. */
export function readDragged(types: readonly string[], get: (type: string) => string): Dragged | undefined {
  if (!acceptsDrag(types)) return undefined;
  const fromSlot = types.includes(slotType) ? get(slotType) || undefined : undefined;
  const group = types.includes(groupType) ? get(groupType) : '';
  if (group) return { kind: 'group', id: group, ...(fromSlot ? { fromSlot } : {}) };
  const session = types.includes(sessionType) ? get(sessionType) : '';
  if (session) return { kind: 'session', id: session, ...(fromSlot ? { fromSlot } : {}) };
  return undefined;
}

/**
 * The edit a drop makes, or undefined when it changes nothing. A group moves the pane that
 * already shows it, or else is shown in the target. A session is selected in the target when
 * that is a group pane of its own group, else moves the pane that shows it alone, or else is
 * shown in the target. Dropping on the pane the drag came from does nothing.
 */
export function dropEdit(d: Dragged, target: string, slots: Slots, panes: Pane[], sessionGroup: (id: string) => string | undefined): SlotEdit | undefined {
  if (d.fromSlot === target) return undefined;
  if (d.kind === 'group') {
    const at = Object.entries(slots).find(([, e]) => e.kind === 'group' && e.id === d.id)?.[0];
    if (at === target) return undefined;
    if (at !== undefined) return (s) => movePane(s, at, target);
    return (s) => showGroup(s, target, d.id);
  }
  const pane = panes.find((p) => p.slot.key === target);
  if (pane?.kind === 'group' && sessionGroup(d.id) === pane.group.id) return (s) => selectTab(s, target, d.id);
  const at = Object.entries(slots).find(([, e]) => e.kind === 'session' && e.id === d.id)?.[0];
  if (at === target) return undefined;
  if (at !== undefined) return (s) => movePane(s, at, target);
  return (s) => showSession(s, target, d.id);
}

/** Where a dragged tab lands: before or after the tab under the pointer, by its middle. */
export function dropSide(pointerX: number, left: number, width: number): 'before' | 'after' {
  return pointerX < left + width / 2 ? 'before' : 'after';
}

/** The whole order after moving `dragged` before or after `target`. */
export function reorderIds(ids: string[], dragged: string, target: string, side: 'before' | 'after'): string[] {
  if (dragged === target || !ids.includes(dragged) || !ids.includes(target)) return ids;
  const rest = ids.filter((id) => id !== dragged);
  const at = rest.indexOf(target) + (side === 'after' ? 1 : 0);
  rest.splice(at, 0, dragged);
  return rest;
}
