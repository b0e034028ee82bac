import type { Group, Session } from './types';

export interface Slot {
  key: string;
  label: string;
  /** Grid column and row, 1-based; a slot may span columns. */
  col: number;
  colEnd: number;
  row: number;
}

export interface Template {
  id: string;
  label: string;
  cols: number;
  rows: number;
  slots: Slot[];
}

const s = (key: string, label: string, col: number, row: number, colEnd = col): Slot => ({ key, label, col, colEnd, row });

export const fixedTemplates: Template[] = [
  { id: 'split-h', label: 'Side by side', cols: 2, rows: 1, slots: [s('l', 'Left', 1, 1), s('r', 'Right', 2, 1)] },
  { id: 'split-v', label: 'Stacked', cols: 1, rows: 2, slots: [s('t', 'Top', 1, 1), s('b', 'Bottom', 1, 2)] },
  {
    id: 'grid-4', label: 'Four up', cols: 2, rows: 2,
    slots: [s('tl', 'Top left', 1, 1), s('tr', 'Top right', 2, 1), s('bl', 'Bottom left', 1, 2), s('br', 'Bottom right', 2, 2)],
  },
  {
    id: '1-2', label: 'One over two', cols: 2, rows: 2,
    slots: [s('t', 'Top', 1, 1, 2), s('bl', 'Bottom left', 1, 2), s('br', 'Bottom right', 2, 2)],
  },
  {
    id: '2-1', label: 'Two over one', cols: 2, rows: 2,
    slots: [s('tl', 'Top left', 1, 1), s('tr', 'Top right', 2, 1), s('b', 'Bottom', 1, 2, 2)],
  },
  {
    id: '1-3', label: 'One over three', cols: 3, rows: 2,
    slots: [s('t', 'Top', 1, 1, 3), s('bl', 'Bottom left', 1, 2), s('bc', 'Bottom middle', 2, 2), s('br', 'Bottom right', 3, 2)],
  },
];

export const maxGridSide = 12;
const gridId = /^grid-([0-9]+)x([0-9]+)$/;

export function gridTemplateId(cols: number, rows: number): string {
  return `grid-${cols}x${rows}`;
}

/** The template an id names, or undefined when the arrangement is unknown. */
export function templateFor(id: string): Template | undefined {
  const fixed = fixedTemplates.find((t) => t.id === id);
  if (fixed) return fixed;
  const m = gridId.exec(id);
  if (!m) return undefined;
  const cols = Number(m[1]);
  const rows = Number(m[2]);
  if (cols < 1 || cols > maxGridSide || rows < 1 || rows > maxGridSide) return undefined;
  const slots: Slot[] = [];
  for (let r = 1; r <= rows; r++) {
    for (let c = 1; c <= cols; c++) slots.push(s(`r${r}c${c}`, `Row ${r}, column ${c}`, c, r));
  }
  return { id, label: `${cols} x ${rows}`, cols, rows, slots };
}

export type SlotEntry = { kind: 'session'; id: string } | { kind: 'group'; id: string; selected?: string };
export type Slots = Record<string, SlotEntry>;

/** Reads stored slots leniently: whatever cannot be understood is dropped, never fatal. */
export function readSlots(text: string | undefined | null): Slots {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? '');
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: Slots = {};
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof value === 'string') {
      if (value !== '') out[key] = { kind: 'session', id: value };
      continue;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) continue;
    const v = value as Record<string, unknown>;
    if (typeof v.id !== 'string' || v.id === '') continue;
    if (v.kind === 'session') out[key] = { kind: 'session', id: v.id };
    else if (v.kind === 'group') {
      const entry: SlotEntry = { kind: 'group', id: v.id };
      if (typeof v.selected === 'string' && v.selected !== '') entry.selected = v.selected;
      out[key] = entry;
    }
  }
  return out;
}

export function writeSlots(slots: Slots): string {
  return JSON.stringify(slots);
}

export type Pane =
  | { number: number; slot: Slot; kind: 'session'; session: Session }
  | { number: number; slot: Slot; kind: 'group'; group: Group; tabs: Session[]; shown?: Session }
  | { number: number; slot: Slot; kind: 'empty' };

/**
 * Turns a layout into panes. Session slots are filled first so that a group pane never shows a
 * session some other pane already shows; each session appears in at most one pane.
 */
export function resolvePanes(template: Template, slots: Slots, sessions: Session[], groups: Group[]): Pane[] {
  const byId = new Map(sessions.map((x) => [x.id, x]));
  const groupById = new Map(groups.map((g) => [g.id, g]));
  const placed = new Set<string>();
  const panes: (Pane | undefined)[] = template.slots.map(() => undefined);

  template.slots.forEach((slot, i) => {
    const e = slots[slot.key];
    if (e?.kind !== 'session') return;
    const session = byId.get(e.id);
    if (!session) return;
    panes[i] = { number: i + 1, slot, kind: 'session', session };
    placed.add(session.id);
  });
  template.slots.forEach((slot, i) => {
    const e = slots[slot.key];
    if (e?.kind !== 'group') return;
    const group = groupById.get(e.id);
    if (!group) return;
    const tabs = sessions.filter((x) => x.group_id === group.id);
    let shown = e.selected ? tabs.find((t) => t.id === e.selected && !placed.has(t.id)) : undefined;
    if (!shown) shown = tabs.find((t) => !placed.has(t.id));
    if (shown) placed.add(shown.id);
    panes[i] = { number: i + 1, slot, kind: 'group', group, tabs, shown };
  });
  return template.slots.map((slot, i) => panes[i] ?? { number: i + 1, slot, kind: 'empty' });
}

/** Pane count shown beside a layout's name. */
export function paneCount(template: string, cols: number, rows: number): number {
  const t = templateFor(template);
  return t ? t.slots.length : cols * rows;
}
