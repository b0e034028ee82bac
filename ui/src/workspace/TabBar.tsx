import { useEffect, useRef, useState, type ReactNode } from 'react';
import { displayName } from '../lib/display';
import { dropSide, sessionType } from '../lib/dropRules';
import { statusLabel, type ClientStatus } from '../lib/status';
import type { Session } from '../lib/types';

interface Props {
  tabs: Session[];
  active?: string;
  label: string;
  statusOf: (s: Session) => ClientStatus;
  /** The number of the pane that shows a session, when a layout is up. */
  paneNumber?: (id: string) => number | undefined;
  /** Tabs another pane shows: dimmed, and clicking them focuses that pane. */
  dimmed?: (id: string) => boolean;
  onSelect: (id: string) => void;
  onClose: (s: Session) => void;
  onEdit?: (id: string) => void;
  onReorder: (dragged: string, target: string, side: 'before' | 'after') => void;
  className?: string;
  children?: ReactNode;
}

// A row of session tabs. A tab dragged over another marks where it would land (before or after
// it, by the pointer's side of its middle); dropping it there reorders the sessions.
export function TabBar({ tabs, active, label, statusOf, paneNumber, dimmed, onSelect, onClose, onEdit, onReorder, className = '', children }: Props) {
  const [mark, setMark] = useState<{ id: string; side: 'before' | 'after' }>();
  const bar = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!active) return;
    const el = bar.current?.querySelector<HTMLElement>(`[data-session="${CSS.escape(active)}"]`);
    el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [active, tabs.length]);

  const strip = (
    <div className={`tab-bar ${className}`} role="tablist" aria-label={label} ref={bar}>
      {tabs.map((s) => {
        const st = statusOf(s);
        const n = paneNumber?.(s.id);
        const marked = mark?.id === s.id ? ` drop-${mark.side}` : '';
        return (
          <div
            key={s.id}
            role="tab"
            tabIndex={0}
            aria-selected={s.id === active}
            className={`tab${s.id === active ? ' active' : ''}${dimmed?.(s.id) ? ' dimmed' : ''}${marked}`}
            data-session={s.id}
            draggable
            onClick={() => onSelect(s.id)}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget) return;
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                onSelect(s.id);
              }
            }}
            onDoubleClick={() => onEdit?.(s.id)}
            onDragStart={(e) => {
              e.dataTransfer.setData(sessionType, s.id);
              e.dataTransfer.setData('text/plain', displayName(s));
              e.dataTransfer.effectAllowed = 'move';
            }}
            onDragOver={(e) => {
              if (!e.dataTransfer.types.includes(sessionType)) return;
              e.preventDefault();
              e.stopPropagation();
              const r = e.currentTarget.getBoundingClientRect();
              const side = dropSide(e.clientX, r.left, r.width);
              if (mark?.id !== s.id || mark.side !== side) setMark({ id: s.id, side });
            }}
            onDragLeave={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node)) setMark(undefined);
            }}
            onDrop={(e) => {
              if (!e.dataTransfer.types.includes(sessionType)) return;
              e.preventDefault();
              e.stopPropagation();
              const r = e.currentTarget.getBoundingClientRect();
              const dragged = e.dataTransfer.getData(sessionType);
              setMark(undefined);
              if (dragged) onReorder(dragged, s.id, dropSide(e.clientX, r.left, r.width));
            }}
          >
            <span className={`status-dot status-${st}`} title={statusLabel[st]} />
            <span className="tab-name">{displayName(s)}</span>
            {n !== undefined && <span className="pane-number" title={`Pane ${n}`}>{n}</span>}
            <button
              type="button"
              className="tab-close"
              aria-label="Close session"
              title="Close session"
              onClick={(e) => {
                e.stopPropagation();
                onClose(s);
              }}
            >
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
  // Buttons after the tabs stay in view however many tabs there are.
  if (!children) return strip;
  return (
    <div className="tab-strip">
      {strip}
      {children}
    </div>
  );
}
