import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, pollEveryMs } from '../lib/api';
import { bridge } from '../lib/bridge';
import { displayName } from '../lib/display';
import { paneCount } from '../lib/layouts';
import { keepListed, touchMounted } from '../lib/mounted';
import { LatestOnly } from '../lib/poll';
import { readFlag } from '../lib/settings';
import { clientStatus, statusLabel, timeMs, type Ack } from '../lib/status';
import type { Group, Layout, Session, Snippet } from '../lib/types';
import { saveAllSnapshots } from '../terminal/controller';
import { TerminalView } from '../terminal/TerminalView';
import { ConfirmDialog, EditSessionDialog, GroupDialog, NewSessionDialog, closeMessage } from './dialogs';

/** "*" is every session, "" the sessions without a (living) group, else a group id. */
type Filter = string;

type DialogState =
  | { kind: 'new-session'; group: string }
  | { kind: 'edit-session'; id: string }
  | { kind: 'group'; id?: string }
  | { kind: 'close-session'; id: string };

function inFilter(s: Session, filter: Filter, groupIds: Set<string>): boolean {
  if (filter === '*') return true;
  if (filter === '') return s.group_id === '' || !groupIds.has(s.group_id);
  return s.group_id === filter;
}

export function Workspace() {
  const [sessions, setSessions] = useState<Session[]>();
  const [loadError, setLoadError] = useState('');
  const [groups, setGroups] = useState<Group[]>([]);
  const [layouts, setLayouts] = useState<Layout[]>([]);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [filter, setFilter] = useState<Filter>('*');
  const [active, setActive] = useState<string>();
  const [dialog, setDialog] = useState<DialogState>();
  const [mounted, setMounted] = useState<string[]>([]);
  const [acks, setAcks] = useState<Record<string, Ack>>({});
  const [now, setNow] = useState(() => Date.now());
  const poller = useRef(new LatestOnly());
  const loaded = useRef(false);

  const refreshSessions = useCallback(async () => {
    try {
      const r = await poller.current.run(api.listSessions);
      if (!r.fresh) return;
      loaded.current = true;
      setSessions(r.value ?? []);
      setLoadError('');
    } catch (e) {
      if (!loaded.current) setLoadError(e instanceof Error ? e.message : String(e));
    }
  }, []);

  const refreshOthers = useCallback(() => {
    api.listGroups().then((g) => setGroups(g ?? []), () => {});
    api.listLayouts().then((l) => setLayouts(l ?? []), () => {});
    api.listSnippets().then((s) => setSnippets(s ?? []), () => {});
  }, []);

  useEffect(() => {
    void refreshSessions();
    refreshOthers();
    const t = setInterval(() => {
      void refreshSessions();
      setNow(Date.now());
    }, pollEveryMs);
    return () => clearInterval(t);
  }, [refreshSessions, refreshOthers]);

  useEffect(() => {
    const off = bridge()?.onSaveScreens?.(() => saveAllSnapshots());
    return () => off?.();
  }, []);

  const groupIds = useMemo(() => new Set(groups.map((g) => g.id)), [groups]);
  const all = sessions ?? [];
  const filtered = useMemo(() => all.filter((s) => inFilter(s, filter, groupIds)), [all, filter, groupIds]);

  // Keep the active session inside the filtered list: the nearest earlier one, else later.
  const previousOrder = useRef<string[]>([]);
  useEffect(() => {
    const ids = filtered.map((s) => s.id);
    if (active === undefined || !ids.includes(active)) {
      let next: string | undefined;
      const prev = previousOrder.current;
      const at = active === undefined ? -1 : prev.indexOf(active);
      if (at >= 0) {
        for (let i = at - 1; i >= 0 && next === undefined; i--) if (ids.includes(prev[i])) next = prev[i];
        for (let i = at + 1; i < prev.length && next === undefined; i++) if (ids.includes(prev[i])) next = prev[i];
      }
      next ??= ids[0];
      if (next !== active) setActive(next);
    }
    previousOrder.current = ids;
  }, [filtered, active]);

  // The session the user leaves is acknowledged: no news until it prints again.
  const lastActive = useRef<string | undefined>(undefined);
  useEffect(() => {
    const left = lastActive.current;
    lastActive.current = active;
    if (!left || left === active) return;
    const s = all.find((x) => x.id === left);
    if (!s || s.status === 'working' || s.status === 'dead') return;
    setAcks((a) => ({ ...a, [left]: { leftAt: Date.now(), forOutput: timeMs(s.last_output) } }));
  }, [active]);

  useEffect(() => {
    if (active) setMounted((m) => touchMounted(m, [active], new Set([active])));
  }, [active]);

  useEffect(() => {
    if (!sessions) return;
    const listed = new Set(sessions.map((s) => s.id));
    setMounted((m) => keepListed(m, listed));
    setAcks((a) => {
      const keep = Object.entries(a).filter(([id]) => listed.has(id));
      return keep.length === Object.keys(a).length ? a : Object.fromEntries(keep);
    });
    bridge()?.reportLiveSessions?.(sessions.filter((s) => s.status === 'working').length);
  }, [sessions]);

  const removeSession = useCallback(
    async (id: string) => {
      try {
        await api.deleteSession(id);
      } catch {
        // Already gone, or the service will show it again on the next poll.
      }
      setSessions((list) => list?.filter((s) => s.id !== id));
      void refreshSessions();
    },
    [refreshSessions],
  );

  const onExit = useCallback(
    (id: string) => {
      if (readFlag('autoCloseOnExit', true)) void removeSession(id);
    },
    [removeSession],
  );

  const requestClose = (s: Session) => {
    if (s.status === 'working') setDialog({ kind: 'close-session', id: s.id });
    else void removeSession(s.id);
  };

  const newSessionGroup = (): string => {
    if (filter === '*') return groups[0]?.id ?? '';
    return filter;
  };

  if (sessions === undefined) {
    return (
      <div className="workspace-loading">
        {loadError ? <p role="alert">Could not reach the Tolvane service. {loadError}</p> : <p>Loading...</p>}
      </div>
    );
  }

  const hasNoGroup = all.some((s) => s.group_id === '' || !groupIds.has(s.group_id));
  const waitingIn = (pred: (s: Session) => boolean) =>
    all.some((s) => pred(s) && clientStatus(s, s.id === active, acks[s.id], now) === 'waiting');
  const statusOf = (s: Session) => clientStatus(s, s.id === active, acks[s.id], now);
  const editSession = dialog?.kind === 'edit-session' ? all.find((s) => s.id === dialog.id) : undefined;
  const closing = dialog?.kind === 'close-session' ? all.find((s) => s.id === dialog.id) : undefined;

  return (
    <div className="workspace">
      <aside className="sidebar">
        <section>
          <h3>Groups</h3>
          <ul className="group-list">
            <GroupRow name="All" count={all.length} selected={filter === '*'} dot={waitingIn(() => true)} onClick={() => setFilter('*')} />
            {groups.map((g) => (
              <GroupRow
                key={g.id}
                name={g.name}
                color={g.color}
                count={all.filter((s) => s.group_id === g.id).length}
                selected={filter === g.id}
                dot={waitingIn((s) => s.group_id === g.id)}
                onClick={() => setFilter(g.id)}
                onEdit={() => setDialog({ kind: 'group', id: g.id })}
                dragId={g.id}
              />
            ))}
            {hasNoGroup && (
              <GroupRow
                name="No group"
                count={all.filter((s) => inFilter(s, '', groupIds)).length}
                selected={filter === ''}
                dot={waitingIn((s) => inFilter(s, '', groupIds))}
                onClick={() => setFilter('')}
              />
            )}
          </ul>
          <button type="button" className="link" onClick={() => setDialog({ kind: 'group' })}>New group</button>
        </section>
        <section>
          <h3>Layouts</h3>
          {layouts.length === 0 ? (
            <p className="muted">No layouts yet</p>
          ) : (
            <ul className="plain-list">
              {layouts.map((l) => (
                <li key={l.id}>
                  <span className="muted">{l.cols}×{l.rows}</span> {l.name} <span className="muted">{paneCount(l.template, l.cols, l.rows)}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section>
          <h3>Snippets</h3>
          {snippets.length === 0 ? (
            <p className="muted">No snippets yet</p>
          ) : (
            <ul className="plain-list">
              {snippets.map((s) => (
                <li key={s.id}>{s.title}</li>
              ))}
            </ul>
          )}
        </section>
      </aside>
      <main className="main">
        <nav className="tab-bar" role="tablist">
          {filtered.map((s) => {
            const st = statusOf(s);
            return (
              <div
                key={s.id}
                role="tab"
                aria-selected={s.id === active}
                className={`tab${s.id === active ? ' active' : ''}`}
                data-session={s.id}
                onClick={() => setActive(s.id)}
                onDoubleClick={() => readFlag('doubleClickEdits', true) && setDialog({ kind: 'edit-session', id: s.id })}
              >
                <span className={`status-dot status-${st}`} title={statusLabel[st]} />
                <span className="tab-name">{displayName(s)}</span>
                <button
                  type="button"
                  className="tab-close"
                  aria-label="Close session"
                  onClick={(e) => {
                    e.stopPropagation();
                    requestClose(s);
                  }}
                >
                  ×
                </button>
              </div>
            );
          })}
          <button type="button" className="tab-new" aria-label="New session" onClick={() => setDialog({ kind: 'new-session', group: newSessionGroup() })}>
            +
          </button>
          {active && (
            <button type="button" className="tab-edit" onClick={() => setDialog({ kind: 'edit-session', id: active })}>
              Edit session
            </button>
          )}
        </nav>
        <div className="views">
          {mounted.map((id) => (
            <div key={id} className="view-host" hidden={id !== active}>
              <TerminalView sessionId={id} active={id === active} onExit={onExit} />
            </div>
          ))}
          {filtered.length === 0 && (
            <div className="empty-workspace">
              <h2>{filter === '*' ? 'No sessions yet' : 'No sessions in this group'}</h2>
              <p>Start one to get a terminal. It keeps running even if you close this window.</p>
              <button type="button" className="primary" onClick={() => setDialog({ kind: 'new-session', group: newSessionGroup() })}>
                New session
              </button>
            </div>
          )}
        </div>
      </main>
      {dialog?.kind === 'new-session' && (
        <NewSessionDialog
          groups={groups}
          initialGroup={dialog.group}
          onClose={() => setDialog(undefined)}
          onCreated={(s) => {
            setDialog(undefined);
            setSessions((list) => (list?.some((x) => x.id === s.id) ? list : [...(list ?? []), s]));
            if (filter !== '*') setFilter(s.group_id && groupIds.has(s.group_id) ? s.group_id : '');
            setActive(s.id);
            void refreshSessions();
          }}
        />
      )}
      {editSession && (
        <EditSessionDialog
          session={editSession}
          groups={groups}
          onClose={() => setDialog(undefined)}
          onSaved={(s) => {
            setDialog(undefined);
            setSessions((list) => list?.map((x) => (x.id === s.id ? { ...x, ...s } : x)));
            if (filter !== '*' && s.group_id !== editSession.group_id) setFilter(s.group_id && groupIds.has(s.group_id) ? s.group_id : '');
            void refreshSessions();
          }}
        />
      )}
      {dialog?.kind === 'group' && (
        <GroupDialog
          group={groups.find((g) => g.id === dialog.id)}
          onClose={() => setDialog(undefined)}
          onSaved={() => {
            setDialog(undefined);
            refreshOthers();
          }}
          onDeleted={(id) => {
            setDialog(undefined);
            if (filter === id) setFilter('*');
            refreshOthers();
            void refreshSessions();
          }}
        />
      )}
      {closing && (
        <ConfirmDialog
          title="Close this session?"
          message={closeMessage(closing)}
          confirm="Close session"
          onCancel={() => setDialog(undefined)}
          onConfirm={() => {
            setDialog(undefined);
            void removeSession(closing.id);
          }}
        />
      )}
    </div>
  );
}

function GroupRow(props: {
  name: string;
  count: number;
  selected: boolean;
  dot: boolean;
  color?: string;
  onClick: () => void;
  onEdit?: () => void;
  dragId?: string;
}) {
  return (
    <li
      className={`group-row${props.selected ? ' selected' : ''}`}
      onClick={props.onClick}
      onDoubleClick={() => props.onEdit && readFlag('doubleClickEdits', true) && props.onEdit()}
      draggable={props.dragId !== undefined}
      onDragStart={(e) => {
        if (!props.dragId) return;
        e.dataTransfer.setData('application/x-tolvane-group', props.dragId);
        e.dataTransfer.setData('text/plain', props.name);
      }}
    >
      {props.color && <span className="group-colour" style={{ background: props.color }} />}
      <span className="group-name">{props.name}</span>
      {props.dot && <span className="attention-dot" title="Needs you" />}
      <span className="group-count">{props.count}</span>
      {props.onEdit && (
        <button
          type="button"
          className="row-menu"
          aria-label={`Edit group ${props.name}`}
          onClick={(e) => {
            e.stopPropagation();
            props.onEdit?.();
          }}
        >
          Edit group
        </button>
      )}
    </li>
  );
}
