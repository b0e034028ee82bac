import { useEffect, useRef, useState } from 'react';
import { displayName } from '../lib/display';
import { acceptsDrag, groupType, readDragged, sessionType, slotType, type Dragged } from '../lib/dropRules';
import type { Pane, Template } from '../lib/layouts';
import { freeTabs } from '../lib/paneOrder';
import { statusLabel, type ClientStatus } from '../lib/status';
import type { Group, Session } from '../lib/types';
import { Menu } from './Menu';
import { TabBar } from './TabBar';

/** Grid placement of a pane's head and body: each layout row is a head row and a body row. */
export function headArea(p: Pane) {
  return { gridColumn: `${p.slot.col} / ${p.slot.colEnd + 1}`, gridRow: `${2 * p.slot.row - 1}` };
}
export function bodyArea(p: Pane) {
  return { gridColumn: `${p.slot.col} / ${p.slot.colEnd + 1}`, gridRow: `${2 * p.slot.row}` };
}
export function frameArea(p: Pane) {
  return { gridColumn: `${p.slot.col} / ${p.slot.colEnd + 1}`, gridRow: `${2 * p.slot.row - 1} / ${2 * p.slot.row + 1}` };
}

export function gridStyle(t: Template) {
  return { gridTemplateColumns: `repeat(${t.cols}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${t.rows}, auto minmax(0, 1fr))` };
}

export interface DropHandlers {
  onDragOver: (e: React.DragEvent) => void;
  onDragLeave: (e: React.DragEvent) => void;
  onDrop: (e: React.DragEvent) => void;
}

/** Drop handlers for every element of one pane; files and foreign drags pass through untouched. */
export function useDropTarget(onDrop: (slot: string, d: Dragged) => void) {
  const [over, setOver] = useState<string>();
  const handlers = (slot: string): DropHandlers => ({
    onDragOver: (e) => {
      if (!acceptsDrag(e.dataTransfer.types)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      if (over !== slot) setOver(slot);
    },
    onDragLeave: (e) => {
      const to = e.relatedTarget as HTMLElement | null;
      if (!to?.closest?.(`[data-drop-slot="${slot}"]`)) setOver((o) => (o === slot ? undefined : o));
    },
    onDrop: (e) => {
      setOver(undefined);
      const d = readDragged(e.dataTransfer.types, (t) => e.dataTransfer.getData(t));
      if (!d) return;
      e.preventDefault();
      e.stopPropagation();
      onDrop(slot, d);
    },
  });
  useEffect(() => {
    const end = () => setOver(undefined);
    window.addEventListener('dragend', end);
    window.addEventListener('drop', end);
    return () => {
      window.removeEventListener('dragend', end);
      window.removeEventListener('drop', end);
    };
  }, []);
  return { over, handlers };
}

/** The notes field of a session: saved when it loses the focus and changed; Escape restores it. */
export function NotesField({ session, onSave }: { session: Session; onSave: (s: Session, notes: string) => void }) {
  const [text, setText] = useState(session.notes);
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setText(session.notes);
  }, [session.notes]);
  return (
    <input
      className="notes-field"
      aria-label={`Notes for ${displayName(session)}`}
      placeholder="Notes"
      value={text}
      onFocus={() => {
        editing.current = true;
      }}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          setText(session.notes);
          editing.current = false;
          e.currentTarget.blur();
        } else if (e.key === 'Enter') {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
      onBlur={(e) => {
        const value = e.currentTarget.value;
        editing.current = false;
        if (value !== session.notes) onSave(session, value);
      }}
    />
  );
}

/** The picker's sessions under one heading; nothing when there are none. */
function SessionOptions({ label, sessions }: { label: string; sessions: Session[] }) {
  if (sessions.length === 0) return null;
  return (
    <optgroup label={label}>
      {sessions.map((s) => (
        <option key={s.id} value={`s:${s.id}`}>
          {displayName(s)}
        </option>
      ))}
    </optgroup>
  );
}

export const pickerPlaceholder = 'Choose a group or a session...';

/** The choices for an empty pane, or for replacing what a pane shows. */
export function PanePicker({
  groups,
  free,
  placed,
  label,
  onPick,
  autoFocus,
}: {
  groups: Group[];
  free: Session[];
  placed: Session[];
  label: string;
  onPick: (value: string) => void;
  autoFocus?: boolean;
}) {
  return (
    <select
      className="pane-picker"
      aria-label={label}
      value=""
      data-autofocus={autoFocus ? '' : undefined}
      onChange={(e) => {
        if (e.target.value) onPick(e.target.value);
      }}
    >
      <option value="">{pickerPlaceholder}</option>
      <option value="new">New session...</option>
      {groups.length > 0 && (
        <optgroup label="A whole group, with its tabs">
          {groups.map((g) => (
            <option key={g.id} value={`g:${g.id}`}>
              {g.name}
            </option>
          ))}
        </optgroup>
      )}
      <SessionOptions label="One session" sessions={free} />
      <SessionOptions label="In a pane already (moves it here)" sessions={placed} />
    </select>
  );
}

interface PaneProps {
  pane: Pane;
  panes: Pane[];
  active?: string;
  dropOver: boolean;
  drop: DropHandlers;
  groups: Group[];
  free: Session[];
  placed: Session[];
  statusOf: (s: Session) => ClientStatus;
  onFocusSession: (id: string) => void;
  onSelectTab: (slot: string, id: string) => void;
  onPick: (slot: string, value: string) => void;
  onNotes: (s: Session, notes: string) => void;
  onEditSession: (id: string) => void;
  onReplace: (slot: string) => void;
  onNewSession: (slot: string) => void;
  onUnload: (slot: string) => void;
  onClose: (s: Session) => void;
  onReorder: (dragged: string, target: string, side: 'before' | 'after') => void;
}

/** A pane's head and, for panes without a terminal, its body. The terminal hosts live apart. */
export function PaneChrome(p: PaneProps) {
  const { pane } = p;
  const shown = pane.kind === 'session' ? pane.session : pane.kind === 'group' ? pane.shown : undefined;
  const focused = shown !== undefined && shown.id === p.active;
  const key = pane.slot.key;
  const menu = pane.kind !== 'empty' && (
    <Menu
      label={`Pane menu ${pane.number}`}
      className="pane-menu"
      items={[
        ...(shown ? [{ label: 'Edit session', onSelect: () => p.onEditSession(shown.id) }] : []),
        { label: 'Replace with...', onSelect: () => p.onReplace(key) },
        { label: 'New session...', onSelect: () => p.onNewSession(key) },
        { label: pane.kind === 'group' ? 'Unload group' : 'Unload session', onSelect: () => p.onUnload(key) },
      ]}
    />
  );
  const number = <span className="pane-number" title={`Pane ${pane.number}: ${pane.slot.label}`}>{pane.number}</span>;
  let head;
  let body = null;
  if (pane.kind === 'session') {
    const s = pane.session;
    const st = p.statusOf(s);
    const group = p.groups.find((g) => g.id === s.group_id);
    head = (
      <>
        {number}
        <span
          className="pane-title"
          draggable
          title="Drag to move this pane"
          onDragStart={(e) => {
            e.dataTransfer.setData(sessionType, s.id);
            e.dataTransfer.setData(slotType, key);
            e.dataTransfer.setData('text/plain', displayName(s));
            e.dataTransfer.effectAllowed = 'move';
          }}
        >
          <span className={`status-dot status-${st}`} title={statusLabel[st]} />
          <span className="pane-name">{displayName(s)}</span>
        </span>
        {group && (
          <span className="group-badge" style={{ borderColor: group.color }}>
            {group.name}
          </span>
        )}
        <NotesField session={s} onSave={p.onNotes} />
        {menu}
      </>
    );
  } else if (pane.kind === 'group') {
    const g = pane.group;
    const free = new Set(freeTabs(pane, p.panes));
    head = (
      <>
        {number}
        <span
          className="group-chip"
          draggable
          title="Drag to move this group"
          style={{ borderColor: g.color }}
          onDragStart={(e) => {
            e.dataTransfer.setData(groupType, g.id);
            e.dataTransfer.setData(slotType, key);
            e.dataTransfer.setData('text/plain', g.name);
            e.dataTransfer.effectAllowed = 'move';
          }}
        >
          <span className="group-colour" style={{ background: g.color }} />
          {g.name}
        </span>
        <TabBar
          className="pane-tabs"
          label={`Tabs of ${g.name}`}
          tabs={pane.tabs}
          active={pane.shown?.id}
          statusOf={p.statusOf}
          dimmed={(id) => !free.has(id) && id !== pane.shown?.id}
          onSelect={(id) => {
            if (free.has(id) || id === pane.shown?.id) p.onSelectTab(key, id);
            else p.onFocusSession(id);
          }}
          onClose={p.onClose}
          onReorder={p.onReorder}
        />
        {pane.shown && <NotesField session={pane.shown} onSave={p.onNotes} />}
        {menu}
      </>
    );
    if (!pane.shown) {
      body = (
        <div className="pane-message">
          <p>{pane.tabs.length === 0 ? 'Nothing running in this group yet' : 'Every session in this group is in another pane'}</p>
        </div>
      );
    }
  } else {
    head = (
      <>
        {number}
        <span className="pane-name muted">{pane.slot.label}</span>
      </>
    );
    body = (
      <div className="pane-message">
        <PanePicker groups={p.groups} free={p.free} placed={p.placed} label={`${pickerPlaceholder} (${pane.slot.label})`} onPick={(v) => p.onPick(key, v)} />
      </div>
    );
  }
  return (
    <>
      <div
        className={`pane-frame${focused ? ' focused' : ''}${p.dropOver ? ' drop-over' : ''}`}
        style={frameArea(pane)}
        data-drop-slot={key}
        {...p.drop}
      />
      <div
        className={`pane-head${focused ? ' focused' : ''}`}
        style={headArea(pane)}
        data-slot={key}
        data-pane={pane.number}
        data-entry={pane.kind === 'session' ? `session:${pane.session.id}` : pane.kind === 'group' ? `group:${pane.group.id}` : undefined}
        data-drop-slot={key}
        {...p.drop}
      >
        {head}
      </div>
      {body && (
        <div className="pane-body" style={bodyArea(pane)} data-drop-slot={key} {...p.drop} onMouseDown={() => shown && p.onFocusSession(shown.id)}>
          {body}
        </div>
      )}
    </>
  );
}
