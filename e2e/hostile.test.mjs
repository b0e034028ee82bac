// Clients without the token, as any local program or web page could be: they are refused on the
// head of their request, so however many of them come and whatever they send, the service holds
// next to nothing for them.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { api, cleanup, onCleanup, startService, waitFor, withTimeout } from './lib/service.mjs';

const TOKEN = 'e2e-hostile-token';

afterEach(cleanup);

function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// One raw connection: what it received, and whether it has ended.
function connect(port) {
  const sock = net.connect(port, '127.0.0.1');
  const c = { sock, received: '', ended: false };
  sock.setEncoding('latin1');
  sock.on('data', (d) => { c.received += d; });
  sock.on('error', () => { c.ended = true; });
  sock.on('close', () => { c.ended = true; });
  c.ready = withTimeout(new Promise((resolve, reject) => { sock.on('connect', resolve); sock.on('error', reject); }), 10000, 'connect');
  onCleanup(() => sock.destroy());
  return c;
}

// Writes `total` bytes of `fill` in chunks, as fast as the connection takes them, and stops early
// when the server has closed.
async function pour(c, total, fill = 'x') {
  const chunk = fill.repeat(64 * 1024);
  for (let sent = 0; sent < total && !c.ended;) {
    const piece = chunk.slice(0, Math.min(chunk.length, total - sent));
    sent += piece.length;
    if (!c.sock.write(piece)) {
      await Promise.race([new Promise((r) => c.sock.once('drain', r)), new Promise((r) => c.sock.once('close', r))]);
    }
  }
}

test('200 connections without a token keep the service within a few MiB of idle', { timeout: 120000 }, async (t) => {
  const svc = await startService({ token: TOKEN });
  const head = (extra) => `POST /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\n${extra}`;
  // Warm up what every request path allocates once, then take the idle figure.
  for (let i = 0; i < 20; i++) assert.equal((await api(svc, 'GET', '/api/v1/sessions')).status, 200);
  const idle = rssKiB(svc.proc.pid);

  const bodies = [];
  const heads = [];
  for (let i = 0; i < 100; i++) bodies.push(connect(svc.port));
  for (let i = 0; i < 100; i++) heads.push(connect(svc.port));
  await Promise.all([...bodies, ...heads].map((c) => c.ready));

  // Half declare and send a whole 1 MiB body; half send a head that grows towards 1 MiB.
  const sending = [
    ...bodies.map(async (c) => {
      c.sock.write(head('Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n'));
      await pour(c, 1048576);
    }),
    ...heads.map(async (c) => {
      c.sock.write(head('X-Pad: '));
      await pour(c, 1000 * 1024, 'p');
    }),
  ];
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(svc.proc.pid)); }, 20);
  try {
    await withTimeout(Promise.all(sending), 60000, 'the clients to send what they had');
    await waitFor(() => bodies.every((c) => c.received.includes('\r\n\r\nunauthorized\n')), 20000, 'every body sender to be refused');
    await waitFor(() => heads.every((c) => c.received.startsWith('HTTP/1.1 431 ') || c.ended), 20000, 'every long head to be cut off');
  } finally {
    clearInterval(sampler);
  }
  peak = Math.max(peak, rssKiB(svc.proc.pid));
  for (const c of bodies) assert.match(c.received, /^HTTP\/1\.1 401 /);
  const grown = (peak - idle) / 1024;
  t.diagnostic(`idle ${(idle / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB, grown ${grown.toFixed(1)} MiB`);
  assert.ok(grown < 8, `the service grew by ${grown.toFixed(1)} MiB (idle ${(idle / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB)`);
  // And it still serves its own client.
  assert.equal((await api(svc, 'GET', '/api/v1/sessions')).status, 200);
});

test('connections beyond the limit are refused with a clear answer and the service carries on', { timeout: 60000 }, async () => {
  const svc = await startService({ token: TOKEN });
  // Each holds its connection with a request head that never ends.
  const held = [];
  for (let i = 0; i < 256; i++) held.push(connect(svc.port));
  await Promise.all(held.map((c) => c.ready));
  for (const c of held) c.sock.write(`GET /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\n`);
  const extra = connect(svc.port);
  await extra.ready;
  extra.sock.write(`GET /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nX-Tolvane-Token: ${TOKEN}\r\n\r\n`);
  await waitFor(() => extra.ended, 10000, 'the extra connection to be answered and closed');
  assert.match(extra.received, /^HTTP\/1\.1 503 Service Unavailable\r\n[\s\S]*\r\n\r\ntoo many connections\n$/);
  await waitFor(() => /server: 256 connections open; refusing more until some close/.test(svc.stderr), 5000, 'the log line');
  for (const c of held) c.sock.destroy();
  await waitFor(async () => {
    try {
      return (await api(svc, 'GET', '/api/v1/sessions', undefined, 2000)).status === 200;
    } catch {
      return false;
    }
  }, 10000, 'the service to serve again');
});
