import { useState, type ReactNode } from 'react';
import { bridge, type UpdateState } from '../lib/bridge';
import { groupType } from '../lib/dropRules';
import { paneCount, templateFor } from '../lib/layouts';
import { readFlag } from '../lib/settings';
import type { Group, Layout, Snippet } from '../lib/types';
import { Menu, type MenuItem } from './Menu';

export interface GroupEntry {
  /** "*" for All, "" for No group, else the group. */
  filter: string;
  name: string;
  count: number;
  dot: boolean;
  group?: Group;
}

interface Props {
  groupRows: GroupEntry[];
  filter: string;
  layoutId?: string;
  layouts: Layout[];
  snippets: Snippet[];
  canPaste: boolean;
  update?: UpdateState;
  onFilter: (f: string) => void;
  onNewGroup: () => void;
  onNewSessionIn: (groupId: string) => void;
  onEditGroup: (g: Group) => void;
  onDeleteGroup: (g: Group) => void;
  onLayout: (id: string) => void;
  onNewLayout: () => void;
  onEditLayout: (l: Layout) => void;
  onDeleteLayout: (l: Layout) => void;
  onPasteSnippet: (text: string) => void;
  onCopySnippet: (text: string) => void;
  onNewSnippet: () => void;
  onEditSnippet: (s: Snippet) => void;
  onDeleteSnippet: (s: Snippet) => void;
  onSettings: () => void;
}

const pasteHint = 'Open a session to paste this into';

interface SectionProps {
  title: string;
  count: number;
  /** The label of the section's "+" button, which makes a new entry. */
  addLabel: string;
  onAdd: () => void;
  /** Shown instead of the list while the count is 0; without it the list always shows. */
  emptyText?: string;
  /** The list's rows. */
  children: ReactNode;
}

function Section({ title, count, addLabel, onAdd, emptyText, children }: SectionProps) {
  const [open, setOpen] = useState(true);
  return (
    <section className={`sidebar-section${open ? '' : ' collapsed'}`}>
      <div className="section-head">
        <button type="button" className="section-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <span className="chevron" aria-hidden="true">{open ? '▾' : '▸'}</span>
          <span className="section-title">{title}</span>
          <span className="section-count">{count}</span>
        </button>
        <button type="button" className="section-add" aria-label={addLabel} title={addLabel} onClick={onAdd}>
          +
        </button>
      </div>
      {open && (emptyText !== undefined && count === 0 ? <p className="muted empty-line">{emptyText}</p> : <ul className="group-list">{children}</ul>)}
    </section>
  );
}

function activate(fn: () => void) {
  return (e: React.KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      fn();
    }
  };
}

export function Sidebar(p: Props) {
  const doubleClickEdits = readFlag('doubleClickEdits', true);
  const profile = bridge()?.profile;
  return (
    <aside className="sidebar">
      <div className="sidebar-scroll">
        <Section title="Groups" count={p.groupRows.filter((r) => r.group).length} addLabel="New group" onAdd={p.onNewGroup}>
          {p.groupRows.map((r) => {
            const g = r.group;
            const selected = p.layoutId === undefined && p.filter === r.filter;
            const items: MenuItem[] = g
              ? [
                  { label: 'New session...', onSelect: () => p.onNewSessionIn(g.id) },
                  { label: 'Edit group', onSelect: () => p.onEditGroup(g) },
                  { label: 'Delete group', onSelect: () => p.onDeleteGroup(g) },
                ]
              : [];
            return (
              <li
                key={r.filter || '-'}
                className={`group-row${selected ? ' selected' : ''}`}
                tabIndex={0}
                aria-current={selected ? 'true' : undefined}
                data-group={r.filter}
                onClick={() => p.onFilter(r.filter)}
                onKeyDown={activate(() => p.onFilter(r.filter))}
                onDoubleClick={() => g && doubleClickEdits && p.onEditGroup(g)}
                draggable={g !== undefined}
                onDragStart={(e) => {
                  if (!g) return;
                  e.dataTransfer.setData(groupType, g.id);
                  e.dataTransfer.setData('text/plain', g.name);
                  e.dataTransfer.effectAllowed = 'move';
                }}
              >
                {g ? <span className="group-colour" style={{ background: g.color }} /> : <span className="group-colour none" />}
                <span className="group-name">{r.name}</span>
                {r.dot && <span className="attention-dot" title="Needs you" />}
                <span className="group-count">{r.count}</span>
                {g ? <Menu label={`Group menu ${g.name}`} items={items} className="row-menu" /> : <span className="menu-spacer" aria-hidden="true" />}
              </li>
            );
          })}
        </Section>
        <Section title="Layouts" count={p.layouts.length} addLabel="New layout" onAdd={p.onNewLayout} emptyText="No layouts yet">
          {p.layouts.map((l) => {
            const t = templateFor(l.template);
            const size = t ? `${t.cols}×${t.rows}` : `${l.cols}×${l.rows}`;
            const selected = p.layoutId === l.id;
            return (
              <li
                key={l.id}
                className={`group-row layout-row${selected ? ' selected' : ''}`}
                tabIndex={0}
                aria-current={selected ? 'true' : undefined}
                data-layout={l.id}
                onClick={() => p.onLayout(l.id)}
                onKeyDown={activate(() => p.onLayout(l.id))}
                onDoubleClick={() => doubleClickEdits && p.onEditLayout(l)}
              >
                <span className="layout-size">{size}</span>
                <span className="group-name">{l.name}</span>
                <span className="group-count" title="Panes">{paneCount(l.template, l.cols, l.rows)}</span>
                <Menu
                  label={`Layout menu ${l.name}`}
                  className="row-menu"
                  items={[
                    { label: 'Edit layout', onSelect: () => p.onEditLayout(l) },
                    { label: 'Delete layout', onSelect: () => p.onDeleteLayout(l) },
                  ]}
                />
              </li>
            );
          })}
        </Section>
        <Section title="Snippets" count={p.snippets.length} addLabel="New snippet" onAdd={p.onNewSnippet} emptyText="No snippets yet">
          {p.snippets.map((s) => (
            <li key={s.id} className="group-row snippet-row" data-snippet={s.id}>
              <button
                type="button"
                className="snippet-paste"
                disabled={!p.canPaste}
                title={p.canPaste ? s.description || s.title : pasteHint}
                onClick={() => p.onPasteSnippet(s.instructions)}
              >
                {s.title}
              </button>
              <Menu
                label={`Snippet menu ${s.title}`}
                className="row-menu"
                items={[
                  { label: 'Paste instructions', onSelect: () => p.onPasteSnippet(s.instructions), disabled: !p.canPaste, title: p.canPaste ? undefined : pasteHint },
                  { label: 'Paste title', onSelect: () => p.onPasteSnippet(s.title), disabled: !p.canPaste, title: p.canPaste ? undefined : pasteHint },
                  { label: 'Paste description', onSelect: () => p.onPasteSnippet(s.description), disabled: !p.canPaste, title: p.canPaste ? undefined : pasteHint },
                  { label: 'Copy instructions', onSelect: () => p.onCopySnippet(s.instructions) },
                  { label: 'Copy title', onSelect: () => p.onCopySnippet(s.title) },
                  { label: 'Copy description', onSelect: () => p.onCopySnippet(s.description) },
                  { label: 'Edit snippet', onSelect: () => p.onEditSnippet(s) },
                  { label: 'Delete snippet', onSelect: () => p.onDeleteSnippet(s) },
                ]}
              />
            </li>
          ))}
        </Section>
      </div>
      <footer className="sidebar-footer">
        {profile && (
          <span className="profile-badge" title={`A second copy of Tolvane, with its own sessions and settings (profile "${profile}")`}>
            {profile}
          </span>
        )}
        <button type="button" className="settings-button" title={p.update?.state === 'ready' ? 'An update is ready' : undefined} onClick={p.onSettings}>
          Settings
          {p.update?.state === 'ready' && <span className="attention-dot update-dot" aria-hidden="true" />}
        </button>
      </footer>
    </aside>
  );
}
