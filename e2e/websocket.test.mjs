// The terminal WebSocket as a browser view uses it: the real tolvane on 127.0.0.1 with a fresh
// database, sessions made through the REST API, views through the `ws` client.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { api, cleanup, onCleanup, startService, tempDir, waitFor, withTimeout } from './lib/service.mjs';

const TOKEN = 'e2e-ws-token';
const SCRATCH = 'tolvane-ws-';

afterEach(cleanup);

// Starts the service (terminals in its own process, running /bin/sh) in `dir`.
function start(dir = tempDir(SCRATCH)) {
  return startService({ dir, token: TOKEN, cwd: dir, env: { ...process.env, SHELL: '/bin/sh' } });
}

async function createSession(svc, command, workDir = svc.dir) {
  const r = await api(svc, 'POST', '/api/v1/sessions', { command, work_dir: workDir });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.id;
}

// One view: every message it receives in order, and how it ended.
function openView(svc, id, query = '', { origin } = {}) {
  const url = `ws://127.0.0.1:${svc.port}/api/v1/sessions/${id}/ws${query ? `?${query}` : ''}`;
  const ws = new WebSocket(url, { headers: { 'X-Tolvane-Token': TOKEN }, ...(origin ? { origin } : {}) });
  const v = { ws, msgs: [], closed: null, refused: null, read: 0 };
  onCleanup(() => ws.terminate());
  v.opened = new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('unexpected-response', (_req, res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => { v.refused = { status: res.statusCode, body }; resolve(false); });
    });
    ws.on('error', () => resolve(false));
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      const buf = Buffer.from(data);
      v.msgs.push({ seq: Number(buf.readBigUInt64BE(0)), text: buf.subarray(8).toString('latin1') });
    } else {
      v.msgs.push(JSON.parse(data.toString()));
    }
  });
  v.ended = new Promise((resolve) => {
    ws.on('close', (code, reason) => { v.closed = { code, reason: reason.toString() }; resolve(v.closed); });
  });
  // The next message not yet taken, waiting for it.
  v.next = async (ms = 10000) => {
    await waitFor(() => v.msgs.length > v.read || v.closed, ms, 'a message');
    if (v.msgs.length > v.read) return v.msgs[v.read++];
    return null;
  };
  // Takes messages until one of `type`.
  v.nextOfType = async (type, ms = 10000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = await v.next(Math.max(1, deadline - Date.now()));
      if (!m) return null;
      if (m.type === type) return m;
    }
  };
  v.frames = () => v.msgs.filter((m) => m.seq !== undefined);
  v.output = () => v.frames().map((f) => f.text).join('');
  v.lastSeq = () => { const f = v.frames(); return f.length ? f[f.length - 1].seq : 0; };
  v.waitOutput = (needle, ms = 10000) => waitFor(() => v.output().includes(needle), ms, `output "${needle}"`);
  return v;
}

async function attach(svc, id, query = '') {
  const v = openView(svc, id, query);
  assert.ok(await withTimeout(v.opened, 10000, 'the upgrade'), JSON.stringify(v.refused));
  const viewer = await v.next();
  assert.equal(viewer.type, 'viewer');
  v.viewer = viewer;
  return v;
}

function assertConsecutive(frames) {
  for (let i = 1; i < frames.length; i++) assert.equal(frames[i].seq, frames[i - 1].seq + 1, `frame ${i}`);
}

test('a fresh view gets viewer, replay and live frames; a reconnect gets only newer frames', { timeout: 60000 }, async () => {
  const svc = await start();
  const id = await createSession(svc, "printf 'hello-e2e\\n'; exec cat");
  const a = await attach(svc, id, 'last_seq=0');
  assert.equal(a.viewer.role, 'primary');
  assert.match(a.viewer.id, /^[0-9a-f-]{36}$/);
  assert.ok(a.viewer.ring);
  await a.waitOutput('hello-e2e');
  a.ws.send(Buffer.from('typed-echo\n'));
  // The terminal echoes the line and cat prints it again, maybe in frames of their own: both
  // copies are in before the position is taken, or the reconnect below would rightly get one.
  await waitFor(() => a.output().split('typed-echo').length - 1 >= 2, 10000, 'both copies of "typed-echo"');
  assert.equal(a.frames()[0].seq, 1);
  assertConsecutive(a.frames());
  assert.ok(a.msgs.slice(1).every((m) => m.seq !== undefined), 'no control messages after viewer');
  const seen = a.lastSeq();
  a.ws.close();
  await withTimeout(a.ended, 5000, 'close');

  // New output while no one watches, then a reconnect from the last frame seen.
  const b = await attach(svc, id);
  b.ws.send(Buffer.from('while-away\n'));
  await b.waitOutput('while-away');
  const c = await attach(svc, id, `last_seq=${seen}&ring=${a.viewer.ring}`);
  await c.waitOutput('while-away');
  assert.equal(c.frames()[0].seq, seen + 1);
  assert.ok(!c.output().includes('typed-echo'), 'nothing already seen is sent again');
  assert.ok(!c.msgs.some((m) => m.type === 'resync_required'));
});

test('a view behind the oldest retained frame is told to resync and gets the whole history', { timeout: 60000 }, async () => {
  const svc = await start();
  const id = await createSession(svc, "head -c 1500000 /dev/zero | tr '\\0' x; printf 'END-FLOOD\\n'; exec cat");
  const warm = await attach(svc, id);
  await warm.waitOutput('END-FLOOD', 30000);
  const v = await attach(svc, id, 'last_seq=1');
  assert.equal((await v.next()).type, 'resync_required');
  await v.waitOutput('END-FLOOD', 30000);
  const frames = v.frames();
  assert.ok(frames[0].seq > 2, `first replayed frame ${frames[0].seq}`);
  assertConsecutive(frames);
  assert.ok(v.output().length <= 1048576 + 8192);
});

test('a second view is passive until it claims focus; a view leaving broadcasts an empty primary_changed', { timeout: 60000 }, async () => {
  const svc = await start();
  const id = await createSession(svc, 'exec cat');
  const a = await attach(svc, id);
  const b = await attach(svc, id);
  assert.equal(a.viewer.role, 'primary');
  assert.equal(b.viewer.role, 'passive');
  b.ws.send(Buffer.from('from-passive\n'));
  await a.waitOutput('from-passive');
  b.ws.send(JSON.stringify({ type: 'focus_claim' }));
  for (const v of [a, b]) assert.equal((await v.nextOfType('primary_changed')).id, b.viewer.id);
  a.ws.close();
  assert.equal((await b.nextOfType('primary_changed')).id, '');
});

test('a stored session that is not running restarts with its snapshot first, and the ring changes', { timeout: 60000 }, async () => {
  const svc = await start();
  const id = await createSession(svc, 'exec cat');
  const a = await attach(svc, id);
  a.ws.send(Buffer.from('before-stop\n'));
  await a.waitOutput('before-stop');
  const oldRing = a.viewer.ring;
  const oldSeq = a.lastSeq();
  assert.equal((await api(svc, 'PUT', `/api/v1/sessions/${id}/snapshot`, { screen: 'SAVED-SCREEN' })).status, 204);
  assert.equal((await api(svc, 'POST', '/api/v1/sessions/stop-all')).status, 204);
  assert.deepEqual(await withTimeout(a.ended, 10000, 'stop-all close'), { code: 1001, reason: 'service stopping' });

  // Reconnecting from where it was, naming the old ring: a new terminal, a new ring, start over.
  const b = await attach(svc, id, `last_seq=${oldSeq}&ring=${oldRing}&cols=100&rows=30`);
  assert.notEqual(b.viewer.ring, oldRing);
  assert.equal((await b.next()).type, 'resync_required');
  const first = await b.next();
  assert.equal(first.seq, 1);
  assert.ok(first.text.includes('SAVED-SCREEN'), JSON.stringify(first.text));
  // Without the ring, a number past the new ring's newest frame is also a restart.
  const c = await attach(svc, id, `last_seq=${oldSeq + 1000}`);
  assert.equal((await c.next()).type, 'resync_required');
  assert.equal((await c.next()).seq, 1);
  b.ws.send(Buffer.from('after-restart\n'));
  await c.waitOutput('after-restart');
});

test('a failed restart sends the error and closes 1000 "session start failed"', { timeout: 60000 }, async () => {
  const svc = await start();
  const work = path.join(svc.dir, 'work');
  fs.mkdirSync(work);
  const id = await createSession(svc, 'exec cat', work);
  assert.equal((await api(svc, 'POST', '/api/v1/sessions/stop-all')).status, 204);
  fs.rmSync(work, { recursive: true });
  const v = openView(svc, id);
  assert.ok(await withTimeout(v.opened, 10000, 'the upgrade'));
  const closed = await withTimeout(v.ended, 10000, 'close');
  assert.deepEqual(closed, { code: 1000, reason: 'session start failed' });
  assert.equal(v.msgs.length, 1);
  assert.equal(v.msgs[0].type, 'error');
  assert.equal(v.msgs[0].dir, work);
  assert.ok(v.msgs[0].data.length > 0);
  assert.match(svc.stderr, new RegExp(`ws: restart pty ${id}: `));
});

test('delete, stop-all and service shutdown close every view with their codes', { timeout: 90000 }, async () => {
  const svc = await start();
  const cases = [
    { name: 'delete', end: (id) => api(svc, 'DELETE', `/api/v1/sessions/${id}`), exit: true, code: 1000, reason: 'session exited' },
    { name: 'stop-all', end: () => api(svc, 'POST', '/api/v1/sessions/stop-all'), exit: false, code: 1001, reason: 'service stopping' },
    { name: 'shutdown', end: () => { svc.proc.kill('SIGTERM'); }, exit: false, code: 1001, reason: 'service stopping' },
  ];
  for (const c of cases) {
    const id = await createSession(svc, 'exec cat');
    const vs = [await attach(svc, id), await attach(svc, id)];
    await c.end(id);
    for (const v of vs) {
      const closed = await withTimeout(v.ended, 12000, `${c.name} close`);
      assert.deepEqual(closed, { code: c.code, reason: c.reason }, c.name);
      assert.equal(v.msgs.some((m) => m.type === 'exit'), c.exit, c.name);
    }
  }
  await withTimeout(svc.exited, 12000, 'service exit');
});

test('a cross-origin upgrade is refused with 403', { timeout: 30000 }, async () => {
  const svc = await start();
  const id = await createSession(svc, 'exec cat');
  const v = openView(svc, id, '', { origin: 'http://evil.example' });
  assert.equal(await withTimeout(v.opened, 10000, 'the refusal'), false);
  assert.equal(v.refused.status, 403);
  assert.equal(v.refused.body.trim(), 'forbidden');
});

test('after a service restart a view naming the old ring starts over', { timeout: 60000 }, async () => {
  const dir = tempDir(SCRATCH);
  const first = await start(dir);
  const id = await createSession(first, "printf 'run-one\\n'; exec cat");
  const a = await attach(first, id);
  await a.waitOutput('run-one');
  first.proc.kill('SIGTERM');
  await withTimeout(first.exited, 12000, 'first service exit');

  const second = await start(dir);
  const b = await attach(second, id, `last_seq=${a.lastSeq()}&ring=${a.viewer.ring}`);
  assert.notEqual(b.viewer.ring, a.viewer.ring);
  assert.equal((await b.next()).type, 'resync_required');
  await b.waitOutput('run-one');
  assert.equal(b.frames()[0].seq, 1);
});
