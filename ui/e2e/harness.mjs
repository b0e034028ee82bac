// Starts the real service and a real headless Chromium for the browser tests. Every wait has a
// deadline; every process started here is ended here, by its own pid.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BIN = path.resolve(repo, process.env.TOLVANE_BIN ?? 'build/cmd/tolvane/tolvane');
const CHROMIUM = '/usr/bin/chromium';

const cleanups = [];

/** Runs every clean-up registered so far, newest first. Call from afterEach. */
export async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {
      // Keep cleaning.
    }
  }
}

export function tempDir(prefix = 'tolvane-ui-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export async function waitFor(cond, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await cond();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Starts tolvane on 127.0.0.1 port 0 with the database in `dir`; the token comes from the endpoint file. */
export async function startService(dir = tempDir(), { addr = '127.0.0.1:0', token } = {}) {
  const db = path.join(dir, 'tolvane.db');
  const args = ['-addr', addr, '-db', db, ...(token ? ['-token', token] : [])];
  const proc = spawn(BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const svc = { proc, dir, db, stdout: '', stderr: '', exited: null };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => (svc.stdout += d));
  proc.stderr.on('data', (d) => (svc.stderr += d));
  svc.exited = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  svc.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const done = await Promise.race([svc.exited, new Promise((r) => setTimeout(() => r(null), 12000))]);
      if (!done) {
        proc.kill('SIGKILL');
        await svc.exited;
      }
    }
  };
  cleanups.push(() => svc.stop());
  await withTimeout(
    Promise.race([
      waitFor(() => svc.stdout.includes('\n'), 15000, 'the listening line'),
      svc.exited.then(({ code }) => {
        throw new Error(`tolvane exited with ${code} before listening:\n${svc.stderr}`);
      }),
    ]),
    16000,
    'the listening line',
  );
  const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(svc.stdout);
  if (!m) throw new Error(`unexpected listening line ${JSON.stringify(svc.stdout)}`);
  svc.base = m[1];
  const endpoint = JSON.parse(fs.readFileSync(path.join(dir, 'endpoint.json'), 'utf8'));
  svc.token = endpoint.token;
  return svc;
}

/** Calls the REST API as a script would, with the token header. */
export async function rest(svc, method, urlPath, body) {
  const res = await fetch(svc.base + urlPath, {
    method,
    headers: { 'X-Tolvane-Token': svc.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(5000),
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
  cleanups.push(() => withTimeout(ctx.close(), 15000, 'closing chromium'));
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
