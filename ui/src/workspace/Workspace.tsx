import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { BrowserOffNotice, BrowserPane } from '../browser/BrowserPane';
import { usePlacement } from '../browser/usePlacement';
import { searchURL } from '../lib/address';
import { api, pollEveryMs } from '../lib/api';
import { bridge, platform, subscribe, type Download, type UpdateState } from '../lib/bridge';
import { dropEdit, reorderIds, type Dragged } from '../lib/dropRules';
import { actionFor } from '../lib/hotkeys';
import { currentHotkeys, recordingHotkey, sendMenuAccelerators } from '../lib/hotkeyStore';
import { readSlots, resolvePanes, templateFor, writeSlots, type Pane, type Slots } from '../lib/layouts';
import { keepListed, touchMounted } from '../lib/mounted';
import { FinishWatcher, newNotifications } from '../lib/notifier';
import { selectTab, showGroup, showSession, SlotWriter, unload, type SlotEdit } from '../lib/paneEdits';
import { freeTabs, paneOf, paneSessions, shownSessions } from '../lib/paneOrder';
import { LatestOnly } from '../lib/poll';
import { choice, finishDelaySetting, flag, parseSound, readFlag, readSetting, settingEvents, writeSetting } from '../lib/settings';
import { acknowledge, clientStatus, parseAcks, type Ack } from '../lib/status';
import type { Group, Layout, Session, Snippet } from '../lib/types';
import { SettingsDialog } from '../settings/SettingsDialog';
import { saveAllSnapshots } from '../terminal/controller';
import { pasteToSession } from '../terminal/paste';
import { copyToSnippetEvent, TerminalView } from '../terminal/TerminalView';
import { ConfirmDialog, EditSessionDialog, GroupDialog, groupDeleteMessage, LayoutDialog, NewSessionDialog, SnippetDialog, closeMessage } from './dialogs';
import { Dialog } from './Dialog';
import { activeAfterLeave, cycle, inTextField, navigationActions, workspaceActions } from './navigation';
import { bodyArea, gridStyle, PaneChrome, PanePicker, useDropTarget } from './Panes';
import { Sidebar, type GroupEntry } from './Sidebar';
import { TabBar } from './TabBar';

/** "*" is every session, "" the sessions without a (living) group, else a group id. */
type Filter = string;

type DialogState =
  | { kind: 'new-session'; group: string; slot?: string }
  | { kind: 'edit-session'; id: string }
  | { kind: 'group'; id?: string }
  | { kind: 'delete-group'; id: string }
  | { kind: 'layout'; id?: string }
  | { kind: 'delete-layout'; id: string }
  | { kind: 'snippet'; id?: string; instructions?: string }
  | { kind: 'delete-snippet'; id: string }
  | { kind: 'replace'; slot: string }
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

const layoutKey = (id: string) => `layout:${id}`;
const wholeGrid = { gridColumn: '1 / -1', gridRow: '1 / -1' };

export function Workspace() {
  const [sessions, setSessions] = useState<Session[]>();
  const [loadError, setLoadError] = useState('');
  const [groups, setGroups] = useState<Group[]>([]);
  const [groupsLoaded, setGroupsLoaded] = useState(false);
  const [layouts, setLayouts] = useState<Layout[]>([]);
  const [layoutsLoaded, setLayoutsLoaded] = useState(false);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [filter, setFilter] = useState<Filter>('*');
  const [layoutId, setLayoutId] = useState<string>();
  const [active, setActive] = useState<string>();
  const [dialog, setDialog] = useState<DialogState>();
  const [mounted, setMounted] = useState<string[]>([]);
  const [acks, setAcks] = useState<Record<string, Ack>>(() => parseAcks(readSetting('sessionAcks')));
  const [liveTitles, setLiveTitles] = useState<Record<string, string>>({});
  const [update, setUpdate] = useState<UpdateState>();
  const [, viewSettingsChanged] = useReducer((n: number) => n + 1, 0);
  const [, slotsChanged] = useReducer((n: number) => n + 1, 0);
  const browserOn = flag('experimentalBrowserSessions');
  const layoutTabBar = flag('layoutTabBar');
  const [now, setNow] = useState(() => Date.now());
  const [poller] = useState(() => new LatestOnly());
  const notifySeen = useRef(new Map<string, number>());
  const [finish] = useState(() => new FinishWatcher());
  const knownIds = useRef(new Set<string>());
  const listSeen = useRef(false);
  const loaded = useRef(false);
  const [loadedAt] = useState(() => Date.now());

  const refreshSessions = useCallback(async () => {
    try {
      const r = await poller.run(api.listSessions);
      if (!r.fresh) return;
      loaded.current = true;
      setSessions(r.value ?? []);
      setLoadError('');
    } catch (e) {
      if (!loaded.current) setLoadError(e instanceof Error ? e.message : String(e));
    }
  }, [poller]);

  // Layout slot edits show at once and are written one at a time; the writer's local state is
  // what a layout shows until a fetch begun after its last write has answered.
  const layoutsRef = useRef<() => void>(() => {});
  const [writer] = useState(
    () =>
      new SlotWriter(
        (id, slots) => api.updateLayout(id, { slots: writeSlots(slots) }),
        () => {
          slotsChanged();
          layoutsRef.current();
        },
      ),
  );
  const refreshLayouts = useCallback(() => {
    const mark = writer.fetchStarted();
    api.listLayouts().then(
      (l) => {
        writer.fetched(mark);
        setLayouts(l ?? []);
        setLayoutsLoaded(true);
      },
      () => {},
    );
  }, [writer]);
  useEffect(() => {
    layoutsRef.current = refreshLayouts;
  }, [refreshLayouts]);

  const refreshOthers = useCallback(() => {
    api.listGroups().then(
      (g) => {
        setGroups(g ?? []);
        setGroupsLoaded(true);
      },
      () => {},
    );
    refreshLayouts();
    api.listSnippets().then((s) => setSnippets(s ?? []), () => {});
  }, [refreshLayouts]);

  // Other clients and agents change groups and layouts too: they are read again with every poll.
  useEffect(() => {
    void refreshSessions();
    refreshOthers();
    const t = setInterval(() => {
      void refreshSessions();
      refreshOthers();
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
    // "Copy to snippet" in a terminal's menu.
    const onCopyToSnippet = (e: Event) => setDialog({ kind: 'snippet', instructions: String((e as CustomEvent).detail ?? '') });
    window.addEventListener(copyToSnippetEvent, onCopyToSnippet);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener(settingEvents.view, onView);
      window.removeEventListener(copyToSnippetEvent, onCopyToSnippet);
      offs.forEach((off) => off());
    };
  }, []);

  const groupIds = useMemo(() => new Set(groups.map((g) => g.id)), [groups]);
  const all = useMemo(
    () => (sessions ?? []).map((s) => (liveTitles[s.id] ? { ...s, liveTitle: liveTitles[s.id] } : s)),
    [sessions, liveTitles],
  );
  const filtered = useMemo(() => all.filter((s) => inFilter(s, filter, groupIds)), [all, filter, groupIds]);

  // The layout on screen, resolved into panes from its newest (possibly unwritten) slots.
  const layout = layoutId === undefined ? undefined : layouts.find((l) => l.id === layoutId);
  const template = layout ? templateFor(layout.template) : undefined;
  const fetchedSlots = useMemo(() => readSlots(layout?.slots), [layout?.slots]);
  const slots: Slots = (layout && writer.local(layout.id)) || fetchedSlots;
  const panes: Pane[] = useMemo(() => (template ? resolvePanes(template, slots, all, groups) : []), [template, slots, all, groups]);
  const shownIds = useMemo(() => shownSessions(panes), [panes]);
  const listIds = useMemo(() => (layout ? all : filtered).map((s) => s.id), [layout, all, filtered]);

  const editSlots = (edit: SlotEdit) => {
    if (layout) writer.apply(layout.id, readSlots(layout.slots), edit);
  };

  // A deleted layout leaves layout view; a deleted group that is the filter returns it to All,
  // whoever deleted it.
  useEffect(() => {
    if (layoutId !== undefined && layoutsLoaded && !layouts.some((l) => l.id === layoutId)) setLayoutId(undefined);
  }, [layoutId, layouts, layoutsLoaded]);
  useEffect(() => {
    if (filter !== '*' && filter !== '' && groupsLoaded && !groupIds.has(filter)) setFilter('*');
  }, [filter, groupIds, groupsLoaded]);

  // Keep the active session inside the list in view: the nearest earlier one, else later.
  const previousOrder = useRef<string[]>([]);
  useEffect(() => {
    const next = activeAfterLeave(previousOrder.current, listIds, active);
    if (next !== active) setActive(next);
    previousOrder.current = listIds;
  }, [listIds, active]);

  // Sessions that leave the screen are acknowledged: no news until they print again.
  const onScreen = useMemo(() => {
    const ids = new Set(layout ? shownIds : []);
    if (active) ids.add(active);
    return ids;
  }, [layout, shownIds, active]);
  const lastOnScreen = useRef(new Set<string>());
  const allNow = useRef(all);
  useEffect(() => {
    allNow.current = all;
  }, [all]);
  useEffect(() => {
    const left = [...lastOnScreen.current].filter((id) => !onScreen.has(id));
    lastOnScreen.current = onScreen;
    if (left.length === 0) return;
    const list = allNow.current;
    const listed = new Set(list.map((s) => s.id));
    setAcks((a) => acknowledge(a, list.filter((s) => left.includes(s.id)), listed, Date.now()));
  }, [onScreen]);

  const storedAcks = useRef(acks);
  useEffect(() => {
    if (storedAcks.current === acks) return;
    storedAcks.current = acks;
    writeSetting('sessionAcks', JSON.stringify(acks));
  }, [acks]);

  const activeSession = all.find((s) => s.id === active);
  const kindOf = useMemo(() => new Map(all.map((s) => [s.id, s.kind])), [all]);

  // Views on screen move to the recent end; the rest stay mounted up to the limit.
  const onScreenKey = [...onScreen].join(',');
  useEffect(() => {
    const ids = onScreenKey === '' ? [] : onScreenKey.split(',');
    const terminals = ids.filter((id) => kindOf.has(id) && kindOf.get(id) !== 'browser');
    if (terminals.length > 0) setMounted((m) => touchMounted(m, terminals, new Set(ids)));
  }, [onScreenKey, kindOf]);

  useEffect(() => {
    if (!sessions) return;
    const listed = new Set(sessions.map((s) => s.id));
    setMounted((m) => keepListed(m, listed));
    setAcks((a) => acknowledge(a, [], listed, 0));
    const b = bridge();
    b?.reportLiveSessions?.(sessions.filter((s) => s.status === 'working').length);
    b?.reapBrowserPanes?.(sessions.map((s) => s.id));
    if (b?.notify) {
      const sound = parseSound(readSetting('notificationSound'), platform());
      const enabled = flag('notificationsEnabled');
      const settings = { enabled, format: choice('notificationFormat'), sound };
      for (const n of newNotifications(sessions, notifySeen.current, loadedAt, settings)) b.notify(n);
      const delay = finishDelaySetting();
      const finished = finish.check(sessions, Date.now(), delay, sound);
      if (enabled && flag('finishNotificationsEnabled')) for (const n of finished) b.notify(n);
    }
    if (listSeen.current && flag('experimentalBrowserSessions')) {
      for (const s of sessions) {
        if (knownIds.current.has(s.id) || !openedByAgent(s)) continue;
        b?.openBackgroundPane?.(s.id, s.url || 'about:blank', s.group_id || '');
      }
    }
    for (const s of sessions) knownIds.current.add(s.id);
    listSeen.current = true;
  }, [sessions, finish, loadedAt]);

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
  usePlacement(browserOn, `${active}|${dialog?.kind}|${filter}|${layoutId}|${JSON.stringify(slots)}|${all.map((x) => x.id + x.url).join(',')}`);

  const openBrowserSession = async (from: string, url: string) => {
    const origin = all.find((x) => x.id === from);
    try {
      const s = await api.createSession({ kind: 'browser', url, title: '', group_id: origin?.group_id ?? '', notes: '' });
      setSessions((list) => (list?.some((x) => x.id === s.id) ? list : [...(list ?? []), s]));
      if (filter !== '*' && filter !== s.group_id) setFilter('*');
      setLayoutId(undefined);
      setActive(s.id);
      void refreshSessions();
    } catch {
      // The shell's page stays as it is; the next poll shows whatever exists.
    }
  };

  const chooseFilter = (f: Filter) => {
    setLayoutId(undefined);
    setFilter(f);
  };

  const chooseLayout = (id: string) => {
    const l = layouts.find((x) => x.id === id);
    const t = l ? templateFor(l.template) : undefined;
    setLayoutId(id);
    if (!l || !t) return;
    const p = resolvePanes(t, writer.local(l.id) ?? readSlots(l.slots), all, groups);
    const shown = shownSessions(p);
    if (!active || !shown.includes(active)) setActive(shown[0] ?? active);
  };

  /** Makes a session active; with a layout up, a tab a group pane offers is selected there first. */
  const focusSession = (id: string) => {
    if (layout) {
      const p = paneOf(panes, id);
      if (p?.kind === 'group' && p.shown?.id !== id) editSlots((s) => selectTab(s, p.slot.key, id));
    }
    setActive(id);
  };

  const selectFromTabBar = (id: string) => {
    if (layout && !paneOf(panes, id)) {
      // Not in a pane: leave the layout and show it alone.
      setLayoutId(undefined);
      if (!inFilter(all.find((s) => s.id === id)!, filter, groupIds)) setFilter('*');
    }
    focusSession(id);
  };

  const reorder = (dragged: string, target: string, side: 'before' | 'after') => {
    const ids = reorderIds(all.map((s) => s.id), dragged, target, side);
    if (ids === undefined || ids.join() === all.map((s) => s.id).join()) return;
    setSessions((list) => {
      if (!list) return list;
      const byId = new Map(list.map((s) => [s.id, s]));
      return ids.map((id) => byId.get(id)!).filter(Boolean);
    });
    api.reorderSessions(ids).then(
      () => void refreshSessions(),
      () => void refreshSessions(),
    );
  };

  const saveNotes = (s: Session, notes: string) => {
    setSessions((list) => list?.map((x) => (x.id === s.id ? { ...x, notes } : x)));
    api.updateSession(s.id, { notes }).then(
      () => void refreshSessions(),
      () => void refreshSessions(),
    );
  };

  const pick = (slot: string, value: string) => {
    if (value === 'new') {
      const p = panes.find((x) => x.slot.key === slot);
      setDialog({ kind: 'new-session', group: p?.kind === 'group' ? p.group.id : newSessionGroup(), slot });
    } else if (value.startsWith('g:')) {
      const id = value.slice(2);
      editSlots((s) => showGroup(s, slot, id));
    } else if (value.startsWith('s:')) {
      const id = value.slice(2);
      editSlots((s) => showSession(s, slot, id));
      setActive(id);
    }
  };

  const onPaneDrop = (slot: string, d: Dragged) => {
    const edit = dropEdit(d, slot, slots, panes, (id) => all.find((s) => s.id === id)?.group_id);
    if (!edit) return;
    editSlots(edit);
    if (d.kind === 'session') setActive(d.id);
  };
  const drop = useDropTarget(onPaneDrop);

  const pasteSnippet = (text: string) => {
    if (!active || text === '') return;
    pasteToSession(active, text);
  };

  const onCreated = (s: Session, slot: string | undefined) => {
    setDialog(undefined);
    setSessions((list) => (list?.some((x) => x.id === s.id) ? list : [...(list ?? []), s]));
    if (filter !== '*') setFilter(s.group_id && groupIds.has(s.group_id) ? s.group_id : '');
    const groupPane = panes.find((p) => p.kind === 'group' && p.group.id === s.group_id);
    if (layout && slot !== undefined) editSlots((x) => showSession(x, slot, s.id));
    else if (layout && groupPane) editSlots((x) => selectTab(x, groupPane.slot.key, s.id));
    else setLayoutId(undefined);
    setActive(s.id);
    void refreshSessions();
  };

  commands.current = (command: string) => {
    if (command.startsWith('focus:')) {
      const id = command.slice('focus:'.length);
      const s = all.find((x) => x.id === id);
      if (!s) return;
      if (layout && paneOf(panes, id)) {
        focusSession(id);
        return;
      }
      setLayoutId(undefined);
      if (!inFilter(s, filter, groupIds)) setFilter('*');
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
    const step = command.startsWith('next-') ? 1 : -1;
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
      case 'previous-session': {
        const order = layout ? paneSessions(panes) : filtered.map((s) => s.id);
        const next = cycle(order, active, step);
        if (next) focusSession(next);
        return;
      }
      case 'next-tab':
      case 'previous-tab': {
        if (!layout) {
          const next = cycle(filtered.map((s) => s.id), active, step);
          if (next) setActive(next);
          return;
        }
        const p = paneOf(panes, active);
        if (p?.kind !== 'group') return;
        const next = cycle(freeTabs(p, panes), active, step);
        if (next) focusSession(next);
        return;
      }
      case 'next-group':
      case 'previous-group': {
        const entries = ['*', ...groups.map((g) => g.id), ...(hasNoGroup ? [''] : []), ...layouts.map((l) => layoutKey(l.id))];
        const current = layout ? layoutKey(layout.id) : filter;
        const next = cycle(entries, current, step);
        if (next === undefined) return;
        if (next.startsWith('layout:')) chooseLayout(next.slice('layout:'.length));
        else chooseFilter(next);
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

  const statusOf = (s: Session) => clientStatus(s, onScreen.has(s.id), acks[s.id], now);
  const waitingIn = (pred: (s: Session) => boolean) => all.some((s) => pred(s) && statusOf(s) === 'waiting');
  const groupRows: GroupEntry[] = [
    { filter: '*', name: 'All', count: all.length, dot: waitingIn(() => true) },
    ...groups.map((g) => ({
      filter: g.id,
      name: g.name,
      group: g,
      count: all.filter((s) => s.group_id === g.id).length,
      dot: waitingIn((s) => s.group_id === g.id),
    })),
    ...(hasNoGroup ? [{ filter: '', name: 'No group', count: all.filter((s) => inFilter(s, '', groupIds)).length, dot: waitingIn((s) => inFilter(s, '', groupIds)) }] : []),
  ];
  const editSession = dialog?.kind === 'edit-session' ? all.find((s) => s.id === dialog.id) : undefined;
  const closing = dialog?.kind === 'close-session' ? all.find((s) => s.id === dialog.id) : undefined;
  // Mounted terminal views go into their pane's body, fill the area when shown alone, or hide.
  const paneShowing = (id: string) => panes.find((x) => (x.kind === 'session' && x.session.id === id) || (x.kind === 'group' && x.shown?.id === id));
  const paneNumber = (id: string) => paneShowing(id)?.number;
  const placedIds = new Set(panes.flatMap((p) => (p.kind === 'session' ? [p.session.id] : p.kind === 'group' && p.shown ? [p.shown.id] : [])));
  const freeSessions = all.filter((s) => !placedIds.has(s.id));
  const placedSessions = all.filter((s) => placedIds.has(s.id));
  const tabs = layout ? all : filtered;
  const showTabBar = !layout || layoutTabBar;
  const replacing = dialog?.kind === 'replace' ? panes.find((p) => p.slot.key === dialog.slot) : undefined;
  const deletingGroup = dialog?.kind === 'delete-group' ? groups.find((g) => g.id === dialog.id) : undefined;
  const deletingLayout = dialog?.kind === 'delete-layout' ? layouts.find((l) => l.id === dialog.id) : undefined;
  const deletingSnippet = dialog?.kind === 'delete-snippet' ? snippets.find((s) => s.id === dialog.id) : undefined;

  const browserInPane = (s: Session, key: string, style: React.CSSProperties) => (
    <div key={`browser-${key}`} className="view-host" style={style} onMouseDown={() => setActive(s.id)}>
      {browserOn ? <BrowserPane key={s.id} session={s} /> : <BrowserOffNotice />}
    </div>
  );

  return (
    <div className="workspace">
      <Sidebar
        groupRows={groupRows}
        filter={filter}
        layoutId={layout?.id}
        layouts={layouts}
        snippets={snippets}
        canPaste={all.length > 0 && activeSession !== undefined && activeSession.kind !== 'browser'}
        update={update}
        onFilter={chooseFilter}
        onNewGroup={() => setDialog({ kind: 'group' })}
        onNewSessionIn={(g) => setDialog({ kind: 'new-session', group: g })}
        onEditGroup={(g) => setDialog({ kind: 'group', id: g.id })}
        onDeleteGroup={(g) => setDialog({ kind: 'delete-group', id: g.id })}
        onLayout={chooseLayout}
        onNewLayout={() => setDialog({ kind: 'layout' })}
        onEditLayout={(l) => setDialog({ kind: 'layout', id: l.id })}
        onDeleteLayout={(l) => setDialog({ kind: 'delete-layout', id: l.id })}
        onPasteSnippet={pasteSnippet}
        onCopySnippet={(text) => bridge()?.writeClipboard?.(text)}
        onNewSnippet={() => setDialog({ kind: 'snippet' })}
        onEditSnippet={(s) => setDialog({ kind: 'snippet', id: s.id })}
        onDeleteSnippet={(s) => setDialog({ kind: 'delete-snippet', id: s.id })}
        onSettings={() => setDialog({ kind: 'settings' })}
      />
      <main className="main">
        {showTabBar && (
          <TabBar
            label="Sessions"
            tabs={tabs}
            active={active}
            statusOf={statusOf}
            paneNumber={layout ? paneNumber : undefined}
            onSelect={selectFromTabBar}
            onClose={requestClose}
            onEdit={(id) => readFlag('doubleClickEdits', true) && setDialog({ kind: 'edit-session', id })}
            onReorder={reorder}
          >
            <button type="button" className="tab-new" aria-label="New session" title="New session" onClick={() => setDialog({ kind: 'new-session', group: newSessionGroup() })}>
              +
            </button>
            {active && !layout && (
              <button type="button" className="tab-edit" onClick={() => setDialog({ kind: 'edit-session', id: active })}>
                Edit session
              </button>
            )}
          </TabBar>
        )}
        <div className={`views${layout ? ' layout-grid' : ''}`} style={template ? gridStyle(template) : undefined} data-layout={layout?.id}>
          {layout &&
            template &&
            panes.map((p) => (
              <PaneChrome
                key={p.slot.key}
                pane={p}
                panes={panes}
                active={active}
                dropOver={drop.over === p.slot.key}
                drop={drop.handlers(p.slot.key)}
                groups={groups}
                free={freeSessions}
                placed={placedSessions}
                statusOf={statusOf}
                onFocusSession={focusSession}
                onSelectTab={(slot, id) => {
                  editSlots((s) => selectTab(s, slot, id));
                  setActive(id);
                }}
                onPick={pick}
                onNotes={saveNotes}
                onEditSession={(id) => setDialog({ kind: 'edit-session', id })}
                onReplace={(slot) => setDialog({ kind: 'replace', slot })}
                onNewSession={(slot) => pick(slot, 'new')}
                onUnload={(slot) => editSlots((s) => unload(s, slot))}
                onClose={requestClose}
                onReorder={reorder}
              />
            ))}
          {layout && !template && (
            <div className="empty-workspace" style={wholeGrid}>
              <p>This layout refers to an arrangement that no longer exists.</p>
            </div>
          )}
          {mounted
            .filter((id) => kindOf.get(id) !== 'browser')
            .map((id) => {
              const pane = layout ? paneShowing(id) : undefined;
              const area = layout ? (pane ? bodyArea(pane) : undefined) : id === active ? wholeGrid : undefined;
              const dropProps = pane ? drop.handlers(pane.slot.key) : {};
              return (
                <div
                  key={id}
                  className={`view-host${layout && id === active ? ' focused' : ''}`}
                  hidden={area === undefined}
                  style={area}
                  data-host={id}
                  data-drop-slot={pane?.slot.key}
                  onMouseDownCapture={() => id !== active && setActive(id)}
                  {...dropProps}
                >
                  <TerminalView sessionId={id} active={id === active} onExit={onExit} />
                </div>
              );
            })}
          {layout
            ? panes.map((p) => {
                const s = p.kind === 'session' ? p.session : p.kind === 'group' ? p.shown : undefined;
                return s?.kind === 'browser' ? browserInPane(s, p.slot.key, bodyArea(p)) : null;
              })
            : activeSession?.kind === 'browser' && browserInPane(activeSession, 'single', wholeGrid)}
          {!layout && filtered.length === 0 && (
            <div className="empty-workspace" style={wholeGrid}>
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
        <NewSessionDialog groups={groups} initialGroup={dialog.group} onClose={() => setDialog(undefined)} onCreated={(s) => onCreated(s, dialog.slot)} />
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
      {deletingGroup && (
        <ConfirmDialog
          title="Delete this group?"
          message={groupDeleteMessage(deletingGroup)}
          confirm="Delete group"
          onCancel={() => setDialog(undefined)}
          onConfirm={() => {
            setDialog(undefined);
            api.deleteGroup(deletingGroup.id).then(
              () => {
                if (filter === deletingGroup.id) setFilter('*');
                refreshOthers();
                void refreshSessions();
              },
              () => refreshOthers(),
            );
          }}
        />
      )}
      {dialog?.kind === 'layout' && (
        <LayoutDialog
          layout={layouts.find((l) => l.id === dialog.id)}
          onClose={() => setDialog(undefined)}
          onSaved={(l) => {
            setDialog(undefined);
            setLayouts((list) => (list.some((x) => x.id === l.id) ? list.map((x) => (x.id === l.id ? l : x)) : [...list, l]));
            if (dialog.id === undefined) {
              setLayoutId(l.id);
            }
            refreshLayouts();
          }}
        />
      )}
      {deletingLayout && (
        <ConfirmDialog
          title="Delete this layout?"
          message={`"${deletingLayout.name}" is deleted. The sessions in it keep running.`}
          confirm="Delete layout"
          onCancel={() => setDialog(undefined)}
          onConfirm={() => {
            setDialog(undefined);
            if (layoutId === deletingLayout.id) setLayoutId(undefined);
            api.deleteLayout(deletingLayout.id).then(refreshLayouts, refreshLayouts);
          }}
        />
      )}
      {dialog?.kind === 'snippet' && (
        <SnippetDialog
          snippet={snippets.find((s) => s.id === dialog.id)}
          initialInstructions={dialog.instructions}
          onClose={() => setDialog(undefined)}
          onSaved={() => {
            setDialog(undefined);
            refreshOthers();
          }}
          onDelete={(s) => setDialog({ kind: 'delete-snippet', id: s.id })}
        />
      )}
      {deletingSnippet && (
        <ConfirmDialog
          title="Delete this snippet?"
          message={`"${deletingSnippet.title}" is deleted.`}
          confirm="Delete snippet"
          onCancel={() => setDialog(undefined)}
          onConfirm={() => {
            setDialog(undefined);
            api.deleteSnippet(deletingSnippet.id).then(refreshOthers, refreshOthers);
          }}
        />
      )}
      {replacing && (
        <Dialog title={replacing.slot.label} onClose={() => setDialog(undefined)} footer={<button type="button" onClick={() => setDialog(undefined)}>Cancel</button>}>
          <p className="field-hint">Whatever is here now keeps running. It just leaves the layout.</p>
          <PanePicker
            groups={groups}
            free={freeSessions}
            placed={placedSessions}
            label={replacing.slot.label}
            autoFocus
            onPick={(v) => {
              setDialog(undefined);
              pick(replacing.slot.key, v);
            }}
          />
        </Dialog>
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
