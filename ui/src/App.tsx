import { useEffect, useState } from 'react';

type Health = 'checking' | 'ok' | 'unreachable';

// A first page: it shows that the client loads and that the service answers it.
export function App() {
  const [health, setHealth] = useState<Health>('checking');

  useEffect(() => {
    const ctrl = new AbortController();
    fetch('/api/v1/health', { signal: ctrl.signal, credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((body: { status?: string }) => setHealth(body.status === 'ok' ? 'ok' : 'unreachable'))
      .catch(() => {
        if (!ctrl.signal.aborted) setHealth('unreachable');
      });
    return () => ctrl.abort();
  }, []);

  return (
    <main className="placeholder">
      <h1>Tolvane</h1>
      <p>Your terminal workspace is starting up.</p>
      <p className={`health health-${health}`}>Service: {health}</p>
    </main>
  );
}
