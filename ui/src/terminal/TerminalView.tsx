import { useEffect, useRef, useState } from 'react';
import { TerminalController, type ViewState } from './controller';
import '@xterm/xterm/css/xterm.css';

interface Props {
  sessionId: string;
  active: boolean;
  onExit: (id: string) => void;
}

// Keeps one terminal controller for as long as the view stays mounted.
export function TerminalView({ sessionId, active, onExit }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [ctl, setCtl] = useState<TerminalController>();
  const [state, setState] = useState<ViewState>({ connection: 'connecting', role: 'undecided' });
  const exitRef = useRef(onExit);
  exitRef.current = onExit;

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

  return (
    <div className="term-view" data-session={sessionId} data-connection={state.connection} data-role={state.role}>
      <div className="term-box" ref={box} />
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
