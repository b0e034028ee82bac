// What the end-to-end and browser tests share: scratch folders that go away after each test,
// waits with deadlines, and the real tolvane started on a free loopback port with a database of
// its own. Every process started here is ended here, by its own pid. The file name does not end
// in .test.mjs, so `node --test` never runs it on its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// scripts/test.sh names the programs it built; run by hand, the tests take the normal build's.
function program(variable, fallback) {
  return path.resolve(repo, process.env[variable] ?? fallback);
}

export const BIN = program('TOLVANE_BIN', 'build/cmd/tolvane/tolvane');
export const HOST_BIN = program('HOLDFAST_BIN', 'build/cmd/holdfast/holdfast');
export const MCP_BIN = program('TOLVANE_MCP_BIN', 'build/cmd/tolvane-mcp/tolvane-mcp');

const LISTENING = /^tolvane listening on http:\/\/127\.0\.0\.1:(\d+)\n$/;

const cleanups = [];

/** Registers a step for the next cleanup(). */
export function onCleanup(step) {
  cleanups.push(step);
}

/**
 * Runs every step registered so far, newest first: views close before their service ends, and
 * services end before their folders go. Call from afterEach (or after, for a file-wide service).
 */
export async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {
      // One step failing must not leave the later ones' processes running.
    }
  }
}

/** A new folder under `parent`, removed at the next cleanup(). */
export function tempDir(prefix = 'tolvane-e2e-', parent = os.tmpdir()) {
  const dir = fs.mkdtempSync(path.join(parent, prefix));
  onCleanup(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** Whether a process with this pid exists (a zombie still does). */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Asks `cond` (which may be async) every `every` ms until it gives something truthy, and returns that. */
export async function waitFor(cond, ms, what, every = 20) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await cond();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

/**
 * Starts a program and collects its output and its end. The next cleanup() ends it if it still
 * runs: at once with SIGKILL, or, given `stopGrace` ms, with SIGTERM first.
 */
export function launch(bin, args, { cwd, env, stdin = 'pipe', stopGrace = 0 } = {}) {
  const proc = spawn(bin, args, { cwd, env, stdio: [stdin, 'pipe', 'pipe'] });
  const run = { proc, stdout: '', stderr: '', exitCode: null, signal: null };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (d) => { run.stdout += d; });
  proc.stderr.on('data', (d) => { run.stderr += d; });
  // Without a listener a program that cannot be started would end the whole test file; this way
  // its 'close' still comes, and the reason is in what the test reports.
  proc.on('error', (err) => { run.stderr += `spawn: ${err.message}\n`; });
  run.exited = new Promise((resolve) => {
    proc.on('close', (code, signal) => {
      run.exitCode = code;
      run.signal = signal;
      resolve({ code, signal });
    });
  });
  run.stop = () => end(run, stopGrace);
  onCleanup(run.stop);
  return run;
}

async function end(run, grace) {
  const { proc } = run;
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  if (grace > 0) {
    proc.kill('SIGTERM');
    try {
      await withTimeout(run.exited, grace, 'exit after SIGTERM');
      return;
    } catch {
      // It did not stop in time; it is killed below.
    }
  }
  proc.kill('SIGKILL');
  await run.exited;
}

/** Sends `signal` and waits, at most `ms`, for the program to end; its code and signal. */
export function stopWith(run, signal, ms = 12000) {
  run.proc.kill(signal);
  return withTimeout(run.exited, ms, `exit after ${signal}`);
}

export function readEndpoint(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'endpoint.json'), 'utf8'));
}

/**
 * Starts tolvane on `addr` with the database in `dir` and waits for its listening line. Without a
 * `token` the service makes one and the endpoint file tells it. `args` come after the usual flags;
 * `cwd`, `env`, `stdin` and `stopGrace` go to launch().
 */
export async function startService({ dir = tempDir(), addr = '127.0.0.1:0', token, args = [], listenMs = 15000, ...opts } = {}) {
  const db = path.join(dir, 'tolvane.db');
  const svc = launch(BIN, ['-addr', addr, '-db', db, ...(token ? ['-token', token] : []), ...args], opts);
  const ended = () => svc.exitCode !== null || svc.signal !== null;
  await waitFor(() => svc.stdout.includes('\n') || ended(), listenMs, 'the listening line');
  const m = LISTENING.exec(svc.stdout);
  assert.ok(m, `listening line: ${JSON.stringify(svc.stdout)}\n${svc.stderr}`);
  Object.assign(svc, { dir, db, port: Number(m[1]), base: `http://127.0.0.1:${m[1]}` });
  svc.token = token || readEndpoint(dir).token;
  return svc;
}

/** One REST call with the service's token: the status and the body, parsed when there is one. */
export async function api(svc, method, urlPath, body, ms = 10000) {
  const res = await fetch(svc.base + urlPath, {
    method,
    headers: { 'X-Tolvane-Token': svc.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(ms),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}
