import { useEffect, useState } from 'react';
import { addressToURL } from '../lib/address';
import { bridge, subscribe, type AgentAction, type BrowserPaneState, type Download } from '../lib/bridge';
import { choice } from '../lib/settings';
import type { Session } from '../lib/types';

export const refusedText = 'This site will not sign you in inside another app. That is its rule, not a fault here.';

/** Downloads still under way. */
export function activeDownloads(list: Download[]): number {
  return list.filter((d) => d.state === 'progressing' || d.state === 'paused').length;
}

// A browser session: a toolbar over an empty viewport that the desktop shell covers with its
// native browser view (the workspace reports where the viewport is).
export function BrowserPane({ session }: { session: Session }) {
  const b = bridge();
  const id = session.id;
  const [state, setState] = useState<BrowserPaneState>();
  const [address, setAddress] = useState(session.url);
  const [editing, setEditing] = useState(false);
  const [downloads, setDownloads] = useState<Download[]>([]);
  const [actions, setActions] = useState<AgentAction[]>([]);
  const [showActions, setShowActions] = useState(false);

  useEffect(() => {
    let live = true;
    const refresh = () => b?.getBrowserPaneState?.(id).then((s) => live && s && setState(s), () => {});
    refresh();
    b?.listDownloads?.().then((l) => live && setDownloads(l ?? []), () => {});
    b?.listAgentActions?.().then((l) => live && setActions(l ?? []), () => {});
    const offs = [
      subscribe(b?.onBrowserStateChanged, (sid: string) => sid === id && refresh()),
      subscribe(b?.onDownloadsChanged, (l: Download[]) => setDownloads(l ?? [])),
      subscribe(b?.onAgentActions, (l: AgentAction[]) => setActions(l ?? [])),
    ];
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, [b, id]);

  // The field shows the page's address except while the user edits it; an edit starts from the
  // address shown. Derived here rather than copied by an effect: an effect runs after the paint, and
  // one left over from the last blur could overwrite the field just after it was focused again,
  // losing the selection so that typing was appended to the old address.
  const shownURL = state?.url || session.url;

  const mine = actions.filter((a) => a.session === id);
  const active = activeDownloads(downloads);
  const command = (c: 'back' | 'forward' | 'reload' | 'stop' | 'devtools') => b?.commandBrowserPane?.(id, c);

  return (
    <div className="browser-pane" data-session={id}>
      <div className="browser-toolbar" role="toolbar" aria-label="Browser">
        <button
          type="button"
          aria-label="Back"
          disabled={!state?.canGoBack}
          onClick={() => command('back')}
          onContextMenu={(e) => {
            e.preventDefault();
            b?.showBackMenu?.(id);
          }}
        >
          ←
        </button>
        <button type="button" aria-label="Forward" disabled={!state?.canGoForward} onClick={() => command('forward')}>
          →
        </button>
        {state?.loading ? (
          <button type="button" aria-label="Stop" onClick={() => command('stop')}>
            ×
          </button>
        ) : (
          <button
            type="button"
            aria-label="Reload"
            onClick={() => command('reload')}
            onContextMenu={(e) => {
              e.preventDefault();
              b?.showReloadMenu?.(id);
            }}
          >
            ⟳
          </button>
        )}
        <input
          className="address"
          aria-label="Address"
          value={editing ? address : shownURL}
          spellCheck={false}
          onFocus={(e) => {
            setAddress(shownURL);
            setEditing(true);
            e.currentTarget.select();
          }}
          onBlur={() => setEditing(false)}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            // Leaving the field (either way) shows the page's address again.
            if (e.key === 'Escape') e.currentTarget.blur();
            if (e.key !== 'Enter' || address.trim() === '') return;
            e.preventDefault();
            const url = addressToURL(address, choice('browserSearchEngine'));
            void b?.navigateBrowserPane?.(id, url);
            e.currentTarget.blur();
          }}
        />
        <button type="button" className="downloads-button" aria-label={`Downloads${active ? ` (${active} active)` : ''}`} onClick={() => b?.openBrowserDownloads?.(id)}>
          Downloads{active > 0 && <span className="count">{active}</span>}
        </button>
        {mine.length > 0 && (
          <button type="button" aria-expanded={showActions} onClick={() => setShowActions((v) => !v)}>
            Agent activity <span className="count">{mine.length}</span>
          </button>
        )}
        <button type="button" aria-label="Developer tools" onClick={() => command('devtools')}>
          {'</>'}
        </button>
      </div>
      {showActions && mine.length > 0 && (
        <div className="agent-actions" data-covering role="region" aria-label="Agent activity">
          <ul>
            {mine
              .slice(-50)
              .reverse()
              .map((a, i) => (
                <li key={i} className={a.allowed ? '' : 'refused'}>
                  <span className="muted">{new Date(a.at).toLocaleTimeString()}</span> <strong>{a.action}</strong> {a.detail}
                  {!a.allowed && <span className="muted"> (not allowed)</span>}
                </li>
              ))}
          </ul>
        </div>
      )}
      {state?.refusedBySite ? (
        <div className="browser-notice" role="alert">
          <p>{refusedText}</p>
          <button type="button" className="primary" onClick={() => b?.openBrowserPaneExternally?.(id)}>
            Open in your browser
          </button>
        </div>
      ) : (
        <div className="browser-viewport" data-browser-viewport={id} data-url={session.url} data-group={session.group_id} />
      )}
    </div>
  );
}

export function BrowserOffNotice() {
  return (
    <div className="browser-notice" role="status">
      <p>
        <strong>Browser sessions are turned off.</strong>
      </p>
      <p>Turn them back on under Settings, Experimental, and this session opens again where it was left.</p>
    </div>
  );
}
