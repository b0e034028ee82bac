import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { byteSize } from './lib/address';
import { bridge, subscribe, type Download } from './lib/bridge';

function progress(d: Download): string {
  if (d.state === 'completed') return byteSize(d.total || d.received);
  if (d.total > 0) return `${byteSize(d.received)} of ${byteSize(d.total)}`;
  return byteSize(d.received);
}

// The page the desktop shell lays over a native browser view: a find bar and a downloads panel
// for one browser session, right-aligned on a transparent page. It reports its size whenever it
// changes, so the shell can size the overlay to what is shown.
export function Overlay({ sessionId }: { sessionId: string }) {
  const b = bridge();
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [downloadsOpen, setDownloadsOpen] = useState(false);
  const [text, setText] = useState('');
  const [found, setFound] = useState<{ active: number; matches: number }>({ active: 0, matches: 0 });
  const [downloads, setDownloads] = useState<Download[]>([]);
  const [focusAsked, setFocusAsked] = useState(0);

  // Each request to open the find bar focuses its field once the bar is on the page.
  useEffect(() => {
    if (!focusAsked) return;
    field.current?.focus();
    field.current?.select();
  }, [focusAsked]);

  useEffect(() => {
    const offs = [
      subscribe(b?.onOverlayOpenFind, () => {
        setFindOpen(true);
        setFocusAsked((n) => n + 1);
        b?.focusOverlayView?.(sessionId);
      }),
      subscribe(b?.onOverlayOpenDownloads, () => setDownloadsOpen((v) => !v)),
      subscribe(b?.onOverlayClose, () => {
        setFindOpen(false);
        setDownloadsOpen(false);
      }),
      subscribe(b?.onBrowserFound, (id: string, active: number, matches: number) => id === sessionId && setFound({ active, matches })),
      subscribe(b?.onDownloadsChanged, (l: Download[]) => setDownloads(l ?? [])),
    ];
    b?.listDownloads?.().then((l) => setDownloads(l ?? []), () => {});
    return () => offs.forEach((off) => off());
  }, [b, sessionId]);

  // Report the size after every change of what is shown.
  const lastReport = useRef('');
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const report = () => {
      const r = el.getBoundingClientRect();
      const card = findOpen || downloadsOpen;
      const w = card ? Math.ceil(r.width) : 0;
      const h = card ? Math.ceil(r.height) : 0;
      const key = `${w}x${h}:${card}`;
      if (key === lastReport.current) return;
      lastReport.current = key;
      b?.reportOverlayLayout?.(sessionId, w, h, card);
    };
    report();
    const ro = new ResizeObserver(report);
    ro.observe(el);
    return () => ro.disconnect();
  });

  const closeFind = () => {
    setFindOpen(false);
    setText('');
    setFound({ active: 0, matches: 0 });
    b?.stopFindInBrowserPane?.(sessionId);
  };

  return (
    <div className="overlay" data-session={sessionId}>
      <div className="overlay-cards" ref={box}>
        {findOpen && (
          <div className="overlay-card find-bar" role="search">
            <input
              ref={field}
              placeholder="Find in page"
              aria-label="Find in page"
              value={text}
              onChange={(e) => {
                const t = e.target.value;
                setText(t);
                if (t) b?.findInBrowserPane?.(sessionId, t, true, false);
                else {
                  setFound({ active: 0, matches: 0 });
                  b?.stopFindInBrowserPane?.(sessionId);
                }
              }}
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  closeFind();
                } else if (e.key === 'Enter' && text) {
                  e.preventDefault();
                  b?.findInBrowserPane?.(sessionId, text, !e.shiftKey, true);
                }
              }}
            />
            <span className="find-count" aria-live="polite">
              {found.active}/{found.matches}
            </span>
            <button type="button" aria-label="Previous match" disabled={!text} onClick={() => b?.findInBrowserPane?.(sessionId, text, false, true)}>
              ↑
            </button>
            <button type="button" aria-label="Next match" disabled={!text} onClick={() => b?.findInBrowserPane?.(sessionId, text, true, true)}>
              ↓
            </button>
            <button type="button" aria-label="Close find" onClick={closeFind}>
              ×
            </button>
          </div>
        )}
        {downloadsOpen && (
          <div className="overlay-card downloads" role="region" aria-label="Downloads">
            <header>
              <h3>Downloads</h3>
              <button type="button" className="link" onClick={() => b?.clearDownloads?.()}>
                Clear finished
              </button>
            </header>
            {downloads.length === 0 ? (
              <p className="muted">Nothing downloaded yet.</p>
            ) : (
              <ul>
                {downloads.map((d) => (
                  <li key={d.id} data-download={d.id}>
                    <span className="filename" title={d.filename}>
                      {d.filename}
                    </span>
                    <span className="muted">{progress(d)}</span>
                    {d.state === 'progressing' && d.total > 0 && <progress max={d.total} value={d.received} />}
                    <span className="download-actions">
                      {(d.state === 'progressing' || d.state === 'paused') && (
                        <button type="button" onClick={() => b?.cancelDownload?.(d.id)}>
                          Cancel
                        </button>
                      )}
                      {d.state === 'completed' && (
                        <>
                          <button type="button" onClick={() => b?.openDownload?.(d.id)}>
                            Open
                          </button>
                          <button type="button" onClick={() => b?.revealDownload?.(d.id)}>
                            Show
                          </button>
                        </>
                      )}
                    </span>
                  </li>
                ))}
              </ul>
            )}
            <footer>
              <button type="button" onClick={() => setDownloadsOpen(false)}>
                Close
              </button>
            </footer>
          </div>
        )}
      </div>
    </div>
  );
}
