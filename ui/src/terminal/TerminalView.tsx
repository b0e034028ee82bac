import { useCallback, useEffect, useRef, useState } from 'react';
import { TerminalController, type ViewState } from './controller';
import { ContextMenu, type MenuItem } from './ContextMenu';
import { FollowButton } from './FollowButton';
import { SearchBar } from './SearchBar';
import { bridge, platform } from '../lib/bridge';
import { acceptsDrag } from '../lib/dropRules';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';

interface Props {
  sessionId: string;
  active: boolean;
  onExit: (id: string) => void;
}

export function revealLabel(p: string): string {
  if (p === 'darwin') return 'Reveal in Finder';
  if (p === 'win32') return 'Reveal in File Explorer';
  return 'Open Containing Folder';
}

/** The event that asks the workspace to open a new snippet with the given instructions. */
export const copyToSnippetEvent = 'tolvane:copy-to-snippet';

interface Menu {
  x: number;
  y: number;
  items: MenuItem[];
}

// Keeps one terminal controller for as long as the view stays mounted.
export function TerminalView({ sessionId, active, onExit }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [ctl, setCtl] = useState<TerminalController>();
  const [state, setState] = useState<ViewState>({ connection: 'connecting', role: 'undecided' });
  const [menu, setMenu] = useState<Menu>();
  const exitRef = useRef(onExit);
  useEffect(() => {
    exitRef.current = onExit;
  }, [onExit]);

  useEffect(() => {
    const c = new TerminalController(sessionId, (id) => exitRef.current(id));
    setCtl(c);
    setState(c.viewState);
    const off = c.subscribe(setState);
    if (box.current) c.attach(box.current);
    return () => {
      off();
      c.dispose();
    };
  }, [sessionId]);

  useEffect(() => {
    if (!ctl) return;
    ctl.setActive(active);
    if (active) ctl.focus();
  }, [ctl, active]);

  const closeMenu = useCallback(() => {
    setMenu(undefined);
    ctl?.focus();
  }, [ctl]);

  const openMenu = (e: React.MouseEvent) => {
    if (!ctl) return;
    e.preventDefault();
    const input = ctl.input;
    const selected = ctl.term.hasSelection();
    const link = input.hovered;
    const b = bridge();
    const items: MenuItem[] = [
      { label: 'Copy', disabled: !selected, run: () => void input.copy(false) },
      { label: 'Copy Clean', disabled: !selected, run: () => void input.copy(true) },
    ];
    if (link) items.push({ label: 'Copy Link', run: () => void input.copyText(link.target) });
    if (link?.kind === 'file' && b?.revealPath) items.push({ label: revealLabel(platform()), run: () => b.revealPath?.(link.target) });
    items.push({ label: 'Paste', run: () => void input.pasteClipboard() });
    items.push({
      label: 'Copy to snippet',
      disabled: !selected,
      run: () => window.dispatchEvent(new CustomEvent(copyToSnippetEvent, { detail: input.selectionText(false) })),
    });
    // From the keyboard (the menu key, Shift+F10) there is no pointer: open at the view's corner.
    let { clientX: x, clientY: y } = e;
    if (x === 0 && y === 0) {
      const r = e.currentTarget.getBoundingClientRect();
      x = r.left + 24;
      y = r.top + 24;
    }
    setMenu({ x, y, items });
  };

  return (
    <div
      className="term-view"
      data-session={sessionId}
      data-connection={state.connection}
      data-role={state.role}
      onContextMenu={openMenu}
      onDragOver={(e) => {
        // Sessions and groups dragged inside the workspace are the pane's to place, not text.
        if (acceptsDrag([...e.dataTransfer.types])) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }}
      onDrop={(e) => {
        if (acceptsDrag([...e.dataTransfer.types])) return;
        e.preventDefault();
        e.stopPropagation();
        if (ctl) {
          void ctl.input.drop(e.dataTransfer);
          ctl.focus();
        }
      }}
    >
      <div className="term-box" ref={box} />
      {ctl && state.searching && <SearchBar ctl={ctl} matches={state.matches} request={state.findRequest} />}
      {ctl && <FollowButton ctl={ctl} />}
      {state.notice && (
        <div className="term-toast" role="status">
          {state.notice}
        </div>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} />}
      {state.connection === 'live' && state.role === 'passive' && (
        <button type="button" className="viewing-only" onClick={() => ctl?.takeControl()}>
          <strong>Viewing only</strong>
          <span>Click to take control</span>
        </button>
      )}
      {state.connection === 'failed' && (
        <div className="term-notice" role="alert">
          <h3>This session could not start</h3>
          <p>{state.error?.message}</p>
          {state.error?.dir && <p className="mono">Working directory: {state.error.dir}</p>}
          <button type="button" onClick={() => ctl?.retry()}>Try again</button>
        </div>
      )}
      {state.connection === 'lost' && (
        <div className="term-notice" role="alert">
          <h3>Lost connection to this session</h3>
          <button type="button" onClick={() => ctl?.retry()}>Try again</button>
        </div>
      )}
    </div>
  );
}
