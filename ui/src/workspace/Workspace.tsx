import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { BrowserOffNotice, BrowserPane } from '../browser/BrowserPane';
import { usePlacement } from '../browser/usePlacement';
import { searchURL } from '../lib/address';
import { api, pollEveryMs } from '../lib/api';
import { bridge, platform, subscribe, type Download, type UpdateState } from '../lib/bridge';
import { displayName } from '../lib/display';
import { actionFor } from '../lib/hotkeys';
import { currentHotkeys, recordingHotkey, sendMenuAccelerators } from '../lib/hotkeyStore';
import { paneCount } from '../lib/layouts';
import { keepListed, touchMounted } from '../lib/mounted';
import { newNotifications } from '../lib/notifier';
import { LatestOnly } from '../lib/poll';
import { choice, flag, parseSound, readFlag, readSetting, settingEvents, writeSetting } from '../lib/settings';
import { clientStatus, parseAcks, statusLabel, timeMs, type Ack } from '../lib/status';
import type { Group, Layout, Session, Snippet } from '../lib/types';
import { SettingsDialog } from '../settings/SettingsDialog';
import { saveAllSnapshots } from '../terminal/controller';
import { TerminalView } from '../terminal/TerminalView';
import { ConfirmDialog, EditSessionDialog, GroupDialog, NewSessionDialog, closeMessage } from './dialogs';
import { activeAfterLeave, cycle, inTextField, navigationActions, workspaceActions } from './navigation';

/** "*" is every session, "" the sessions without a (living) group, else a group id. */
type Filter = string;

type DialogState =
  | { kind: 'new-session'; group: string }
  | { kind: 'edit-session'; id: string }
  | { kind: 'group'; id?: string }
  | { kind: 'close-session'; id: string }
  | { kind: 'settings' };

/** An agent opened it: its stored environment names the session it came from. */
function openedByAgent(s: Session): boolean {
  return s.kind === 'browser' && s.env_vars.split('\n').some((l) => l.trim().startsWith('TOLVANE_PARENT='));
}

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
  const [acks, setAcks] = useState<Record<string, Ack>>(() => parseAcks(readSetting('sessionAcks')));
  const [liveTitles, setLiveTitles] = useState<Record<string, string>>({});
  const [update, setUpdate] = useState<UpdateState>();
  const [, viewSettingsChanged] = useReducer((n: number) => n + 1, 0);
  const browserOn = flag('experimentalBrowserSessions');
  const [now, setNow] = useState(() => Date.now());
  const poller = useRef(new LatestOnly());
  const notifySeen = useRef(new Map<string, number>());
  const knownIds = useRef(new Set<string>());
  const listSeen = useRef(false);
  const loaded = useRef(false);
  const loadedAt = useRef(Date.now());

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

  // Commands from hotkeys and the application menu act on the newest state.
  const commands = useRef<(command: string) => void>(() => {});
  useEffect(() => {
    const b = bridge();
    sendMenuAccelerators();
    const onKey = (e: KeyboardEvent) => {
      if (recordingHotkey() || e.defaultPrevented) return;
      const action = actionFor(currentHotkeys(), e);
      if (!action || !workspaceActions.has(action)) return;
      if (navigationActions.has(action) && inTextField(document.activeElement)) return;
      e.preventDefault();
      e.stopPropagation();
      commands.current(action);
    };
    window.addEventListener('keydown', onKey, true);
    const onView = () => viewSettingsChanged();
    window.addEventListener(settingEvents.view, onView);
    const offs = [
      subscribe(b?.onMenuCommand, (c: string) => commands.current(c)),
      subscribe(b?.onFocusSession, (id: string) => commands.current(`focus:${id}`)),
      subscribe(b?.onBrowserURLChanged, (id: string, url: string) => {
        setSessions((list) => list?.map((x) => (x.id === id ? { ...x, url } : x)));
        api.updateSession(id, { url }).catch(() => {});
      }),
      subscribe(b?.onBrowserTitleChanged, (id: string, title: string) => setLiveTitles((t) => ({ ...t, [id]: title }))),
      subscribe(b?.onBrowserOpenRequested, (from: string, url: string) => commands.current(`open:${from}:${url}`)),
      subscribe(b?.onBrowserSearchRequested, (from: string, text: string) =>
        commands.current(`open:${from}:${searchURL(choice('browserSearchEngine'), text)}`),
      ),
      subscribe(b?.onUpdateChanged, (u: UpdateState) => setUpdate(u)),
    ];
    b?.getUpdateState?.().then(setUpdate, () => {});
    // A new download opens the shell's downloads view for the browser session in front.
    let downloadIds: Set<string> | undefined;
    const onDownloads = (list: Download[]) => {
      const ids = new Set((list ?? []).map((d) => d.id));
      const fresh = downloadIds !== undefined && [...ids].some((id) => !downloadIds!.has(id));
      downloadIds = ids;
      if (fresh) commands.current('downloads');
    };
    b?.listDownloads?.().then(onDownloads, () => {});
    offs.push(subscribe(b?.onDownloadsChanged, onDownloads));
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener(settingEvents.view, onView);
      offs.forEach((off) => off());
    };
  }, []);

  const groupIds = useMemo(() => new Set(groups.map((g) => g.id)), [groups]);
  const all = useMemo(
    () => (sessions ?? []).map((s) => (liveTitles[s.id] ? { ...s, liveTitle: liveTitles[s.id] } : s)),
    [sessions, liveTitles],
  );
  const filtered = useMemo(() => all.filter((s) => inFilter(s, filter, groupIds)), [all, filter, groupIds]);

  // Keep the active session inside the filtered list: the nearest earlier one, else later.
  const previousOrder = useRef<string[]>([]);
  useEffect(() => {
    const ids = filtered.map((s) => s.id);
    const next = activeAfterLeave(previousOrder.current, ids, active);
    if (next !== active) setActive(next);
    previousOrder.current = ids;
  }, [filtered, active]);

  // The session the user leaves is acknowledged: no news until it prints again.
  const lastActive = useRef<string | undefined>(undefined);
  const allNow = useRef(all);
  useEffect(() => {
    allNow.current = all;
  }, [all]);
  useEffect(() => {
    const left = lastActive.current;
    lastActive.current = active;
    if (!left || left === active) return;
    const s = allNow.current.find((x) => x.id === left);
    if (!s || s.status === 'working' || s.status === 'dead') return;
    setAcks((a) => ({ ...a, [left]: { leftAt: Date.now(), forOutput: timeMs(s.last_output) } }));
  }, [active]);

  const storedAcks = useRef(acks);
  useEffect(() => {
    if (storedAcks.current === acks) return;
    storedAcks.current = acks;
    writeSetting('sessionAcks', JSON.stringify(acks));
  }, [acks]);

  const activeSession = all.find((s) => s.id === active);
  // Browser sessions never get a terminal view: the desktop shell shows them.
  const activeKind = activeSession?.kind;
  useEffect(() => {
    if (active && activeKind !== undefined && activeKind !== 'browser') setMounted((m) => touchMounted(m, [active], new Set([active])));
  }, [active, activeKind]);

  useEffect(() => {
    if (!sessions) return;
    const listed = new Set(sessions.map((s) => s.id));
    setMounted((m) => keepListed(m, listed));
    setAcks((a) => {
      const keep = Object.entries(a).filter(([id]) => listed.has(id));
      return keep.length === Object.keys(a).length ? a : Object.fromEntries(keep);
    });
    const b = bridge();
    b?.reportLiveSessions?.(sessions.filter((s) => s.status === 'working').length);
    b?.reapBrowserPanes?.(sessions.map((s) => s.id));
    if (b?.notify) {
      const settings = { enabled: flag('notificationsEnabled'), format: choice('notificationFormat'), sound: parseSound(readSetting('notificationSound'), platform()) };
      for (const n of newNotifications(sessions, notifySeen.current, loadedAt.current, settings)) b.notify(n);
    }
    if (listSeen.current && flag('experimentalBrowserSessions')) {
      for (const s of sessions) {
        if (knownIds.current.has(s.id) || !openedByAgent(s)) continue;
        b?.openBackgroundPane?.(s.id, s.url || 'about:blank', s.group_id || '');
      }
    }
    for (const s of sessions) knownIds.current.add(s.id);
    listSeen.current = true;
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

  const hasNoGroup = all.some((s) => s.group_id === '' || !groupIds.has(s.group_id));
  usePlacement(browserOn, `${active}|${dialog?.kind}|${filter}|${all.map((x) => x.id + x.url).join(',')}`);

  const openBrowserSession = async (from: string, url: string) => {
    const origin = all.find((x) => x.id === from);
    try {
      const s = await api.createSession({ kind: 'browser', url, title: '', group_id: origin?.group_id ?? '', notes: '' });
      setSessions((list) => (list?.some((x) => x.id === s.id) ? list : [...(list ?? []), s]));
      if (filter !== '*' && filter !== s.group_id) setFilter('*');
      setActive(s.id);
      void refreshSessions();
    } catch {
      // The shell's page stays as it is; the next poll shows whatever exists.
    }
  };

  commands.current = (command: string) => {
    const ids = filtered.map((s) => s.id);
    if (command.startsWith('focus:')) {
      const id = command.slice('focus:'.length);
      if (!all.some((s) => s.id === id)) return;
      if (!ids.includes(id)) setFilter('*');
      setActive(id);
      return;
    }
    if (command.startsWith('open:')) {
      const rest = command.slice('open:'.length);
      const cut = rest.indexOf(':');
      void openBrowserSession(rest.slice(0, cut), rest.slice(cut + 1));
      return;
    }
    const b = bridge();
    switch (command) {
      case 'new-session':
        setDialog({ kind: 'new-session', group: newSessionGroup() });
        return;
      case 'settings':
        setDialog({ kind: 'settings' });
        return;
      case 'new-group':
        setDialog({ kind: 'group' });
        return;
      case 'close-session':
        if (activeSession) requestClose(activeSession);
        return;
      case 'next-session':
      case 'next-tab':
        setActive((a) => cycle(ids, a, 1) ?? a);
        return;
      case 'previous-session':
      case 'previous-tab':
        setActive((a) => cycle(ids, a, -1) ?? a);
        return;
      case 'next-group':
      case 'previous-group': {
        const filters = ['*', ...groups.map((g) => g.id), ...(hasNoGroup ? [''] : [])];
        setFilter((f) => cycle(filters, f, command === 'next-group' ? 1 : -1) ?? f);
        return;
      }
      case 'interrupt':
        if (active) api.interruptSession(active).catch(() => {});
        return;
      case 'find':
        if (activeSession?.kind === 'browser' && browserOn) b?.openBrowserFind?.(activeSession.id);
        return;
      case 'downloads':
        if (activeSession?.kind === 'browser' && browserOn) b?.openBrowserDownloads?.(activeSession.id);
        return;
    }
  };

  if (sessions === undefined) {
    return (
      <div className="workspace-loading">
        {loadError ? <p role="alert">Could not reach the Tolvane service. {loadError}</p> : <p>Loading...</p>}
      </div>
    );
  }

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
        <footer className="sidebar-footer">
          {bridge()?.profile && (
            <span className="profile-badge" title={`A second copy of Tolvane, with its own sessions and settings (profile "${bridge()?.profile}")`}>
              {bridge()?.profile}
            </span>
          )}
          <button
            type="button"
            className="settings-button"
            title={update?.state === 'ready' ? 'An update is ready' : undefined}
            onClick={() => setDialog({ kind: 'settings' })}
          >
            Settings
            {update?.state === 'ready' && <span className="attention-dot update-dot" aria-hidden="true" />}
          </button>
        </footer>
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
          {mounted
            .filter((id) => all.find((x) => x.id === id)?.kind !== 'browser')
            .map((id) => (
              <div key={id} className="view-host" hidden={id !== active}>
                <TerminalView sessionId={id} active={id === active} onExit={onExit} />
              </div>
            ))}
          {activeSession?.kind === 'browser' && (
            <div className="view-host">{browserOn ? <BrowserPane key={activeSession.id} session={activeSession} /> : <BrowserOffNotice />}</div>
          )}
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
      {dialog?.kind === 'settings' && <SettingsDialog onClose={() => setDialog(undefined)} />}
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
