import type { SlotEntry, Slots } from './layouts';

// Pane edits: each takes a layout's slots and gives the new slots, leaving the input untouched.

function without(slots: Slots, keep: (key: string, e: SlotEntry) => boolean): Slots {
  const out: Slots = {};
  for (const [k, e] of Object.entries(slots)) if (keep(k, e)) out[k] = e;
  return out;
}

/** Shows one session in a slot; no other entry keeps showing it. */
export function showSession(slots: Slots, key: string, sessionId: string): Slots {
  const out = without(slots, (k, e) => k !== key && !(e.kind === 'session' && e.id === sessionId));
  for (const [k, e] of Object.entries(out)) {
    if (e.kind === 'group' && e.selected === sessionId) out[k] = { kind: 'group', id: e.id };
  }
  out[key] = { kind: 'session', id: sessionId };
  return out;
}

/** Shows a whole group in a slot; no other entry keeps showing that group. */
export function showGroup(slots: Slots, key: string, groupId: string): Slots {
  const out = without(slots, (k, e) => k !== key && !(e.kind === 'group' && e.id === groupId));
  out[key] = { kind: 'group', id: groupId };
  return out;
}

/**
 * Selects a tab of the group pane in `key`: a session pane showing that session lets it go.
 * Nothing changes when the slot holds no group, or the tab is selected already and free.
 */
export function selectTab(slots: Slots, key: string, sessionId: string): Slots {
  const e = slots[key];
  if (e?.kind !== 'group') return slots;
  const shownElsewhere = Object.values(slots).some((x) => x.kind === 'session' && x.id === sessionId);
  if (e.selected === sessionId && !shownElsewhere) return slots;
  const out = without(slots, (_, x) => !(x.kind === 'session' && x.id === sessionId));
  out[key] = { kind: 'group', id: e.id, selected: sessionId };
  return out;
}

/** Exchanges two slots' entries, or moves one when the other is empty. */
export function movePane(slots: Slots, from: string, to: string): Slots {
  if (from === to) return slots;
  const out = without(slots, (k) => k !== from && k !== to);
  if (slots[from]) out[to] = slots[from];
  if (slots[to]) out[from] = slots[to];
  return out;
}

export function unload(slots: Slots, key: string): Slots {
  if (!(key in slots)) return slots;
  return without(slots, (k) => k !== key);
}

export type SlotEdit = (slots: Slots) => Slots;

/**
 * Keeps pane edits of layouts in order. An edit shows at once: it applies to the newest state
 * not yet written (or, with nothing pending, to the layout as last fetched), and its result is
 * written after every earlier write of that layout has ended, one at a time. The local state is
 * what the layout shows until a fetch that began after its last write has ended.
 */
export class SlotWriter {
  private pending = new Map<string, { slots: Slots; count: number; endedAt: number }>();
  private chain = new Map<string, Promise<void>>();
  private clock = 0;

  constructor(
    private write: (layoutId: string, slots: Slots) => Promise<unknown>,
    private changed: () => void = () => {},
  ) {}

  /** The local state of a layout while an edit of it is on its way or not yet fetched back. */
  local(layoutId: string): Slots | undefined {
    return this.pending.get(layoutId)?.slots;
  }

  apply(layoutId: string, fetched: Slots, edit: SlotEdit): Slots {
    const p = this.pending.get(layoutId);
    const base = p ? p.slots : fetched;
    const next = edit(base);
    if (next === base) return base;
    const entry = { slots: next, count: (p?.count ?? 0) + 1, endedAt: Infinity };
    this.pending.set(layoutId, entry);
    const prev = this.chain.get(layoutId) ?? Promise.resolve();
    const done = prev
      .then(() => this.write(layoutId, next))
      .catch(() => {
        // A failed write leaves the layout to the next fetch; later edits still go out in order.
      })
      .then(() => {
        const q = this.pending.get(layoutId);
        if (q && --q.count === 0) {
          q.endedAt = ++this.clock;
          this.chain.delete(layoutId);
        }
        this.changed();
      });
    this.chain.set(layoutId, done);
    this.changed();
    return next;
  }

  /** Marks the start of a fetch of the layouts; pass the mark to `fetched` when it answers. */
  fetchStarted(): number {
    return ++this.clock;
  }

  /** A fetch begun at `mark` has answered: local states written before it are no longer needed. */
  fetched(mark: number): void {
    for (const [id, p] of this.pending) if (p.count === 0 && p.endedAt < mark) this.pending.delete(id);
  }

  /** Resolves once every write queued so far has ended. */
  settled(layoutId: string): Promise<void> {
    return this.chain.get(layoutId) ?? Promise.resolve();
  }
}
