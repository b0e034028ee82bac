// Starts the real service and a real headless Chromium for the browser tests. Every wait has a
// deadline; every process started here is ended here, by its own pid.
import { chromium } from 'playwright-core';
import { BIN, cleanup, onCleanup, startService as startTolvane, tempDir as scratchDir, waitFor as pollFor, withTimeout } from '../../e2e/lib/service.mjs';

export { BIN, cleanup, withTimeout };

const CHROMIUM = '/usr/bin/chromium';

export function tempDir(prefix = 'tolvane-ui-') {
  return scratchDir(prefix);
}

// Page queries cost more than a look at a string, so they are asked less often.
export function waitFor(cond, ms, what) {
  return pollFor(cond, ms, what, 50);
}

/**
 * Starts tolvane on 127.0.0.1 port 0 (or `addr`) with the database in `dir`; the token comes from
 * the endpoint file. svc.stop() gives it time to shut down in order, as a page may be watching.
 */
export function startService(dir = tempDir(), { addr = '127.0.0.1:0', token } = {}) {
  return startTolvane({ dir, addr, token, stopGrace: 12000 });
}

/**
 * Calls the REST API as a script would, with the token header. The first session start waits for
 * the login shell's environment, which may take up to 5 s by itself.
 */
export async function rest(svc, method, urlPath, body) {
  const res = await fetch(svc.base + urlPath, {
    method,
    headers: { 'X-Tolvane-Token': svc.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(15000),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${urlPath}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

/** A fresh Chromium profile; pages in it share the access cookie. */
export async function openBrowser() {
  const profile = tempDir('tolvane-chromium-');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1200, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 30000,
  });
  onCleanup(() => withTimeout(ctx.close(), 15000, 'closing chromium'));
  return ctx;
}

export async function openPage(ctx, svc, query = `?token=${encodeURIComponent(svc.token)}`) {
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(svc.base + '/' + query);
  return page;
}

/** The text of a session's terminal view in a page, or null while it is not there. */
export async function viewText(page, sessionId) {
  return page.evaluate((id) => {
    const box = document.querySelector(`.term-view[data-session="${id}"] .term-box`);
    return box && box.tolvaneView ? box.tolvaneView.bufferText() : null;
  }, sessionId);
}

export async function viewInfo(page, sessionId) {
  return page.evaluate((id) => {
    const el = document.querySelector(`.term-view[data-session="${id}"]`);
    const v = el?.querySelector('.term-box')?.tolvaneView;
    if (!el || !v) return null;
    return {
      connection: el.dataset.connection,
      role: el.dataset.role,
      resyncs: v.resyncs,
      settled: v.settled,
      lastSeq: v.lastSeq,
      cols: v.term.cols,
      rows: v.term.rows,
    };
  }, sessionId);
}

export async function waitForView(page, sessionId, pred, ms, what) {
  return waitFor(
    async () => {
      const text = await viewText(page, sessionId);
      return text !== null && pred(text) ? text : null;
    },
    ms,
    what,
  );
}

export function exactLines(text, line) {
  return text.split('\n').filter((l) => l.trimEnd() === line).length;
}
