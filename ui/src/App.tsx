import { useState } from 'react';
import { FirstRun } from './FirstRun';
import { bridge } from './lib/bridge';
import { Workspace } from './workspace/Workspace';
import { Overlay } from './Overlay';

/** The mode is fixed at load: the overlay page for a browser session, or the workspace. */
export function overlaySessionId(hash: string): string | undefined {
  const prefix = '#tvoverlay=';
  if (!hash.startsWith(prefix)) return undefined;
  try {
    return decodeURIComponent(hash.slice(prefix.length));
  } catch {
    return hash.slice(prefix.length);
  }
}

export function App({ overlayFor }: { overlayFor?: string }) {
  const [firstRun, setFirstRun] = useState(() => bridge()?.firstRun === true);
  if (overlayFor !== undefined) return <Overlay sessionId={overlayFor} />;
  if (firstRun) return <FirstRun onDone={() => setFirstRun(false)} />;
  return <Workspace />;
}
