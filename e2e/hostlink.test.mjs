// Terminals in the PTY host as the desktop shell and a browser view see them: the real tolvane
// started with the real holdfast, sessions made through the REST API, output read through the
// terminal WebSocket, and the service killed and restarted on the same database.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createSession, hostDir, hostPid, startWithHost } from './lib/host.mjs';
import { alive, api, cleanup, stopWith, waitFor } from './lib/service.mjs';
import { openView } from './lib/view.mjs';

const TOKEN = 'e2e-host-token';

afterEach(cleanup);

function stop(svc, signal) {
  return stopWith(svc, signal, 15000);
}

// The host's own view of its sessions, asked over its control socket.
function hostSessions(dir) {
  return new Promise((resolve, reject) => {
    import('node:net').then(({ default: net }) => {
      const sock = net.createConnection(path.join(dir, 'host.sock'));
      let buf = '';
      let sent = false;
      let done = false;
      // Settles once; a reply ends the connection in order, anything else drops it.
      const finish = (fn, ok = false) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        if (ok) sock.end();
        else sock.destroy();
        fn();
      };
      const timer = setTimeout(() => finish(() => reject(new Error('host did not answer'))), 10000);
      sock.setEncoding('utf8');
      sock.on('data', (d) => {
        if (done) return;
        buf += d;
        // Only whole lines: the last piece may still be on its way.
        const lines = buf.split('\n').slice(0, -1);
        if (!sent && lines.length > 0) {
          sent = true;
          sock.write('{"hello":1,"service":"e2e"}\n{"id":1,"verb":"list"}\n');
        }
        const reply = lines.slice(1).find((l) => l.startsWith('{"id":1'));
        if (!reply) return;
        try {
          const sessions = JSON.parse(reply).sessions ?? [];
          finish(() => resolve(sessions), true);
        } catch (e) {
          finish(() => reject(new Error(`host reply ${JSON.stringify(reply)}: ${e.message}`)));
        }
      });
      sock.on('error', (e) => finish(() => reject(e)));
    });
  });
}

test('output printed across a kill -9 and restart of the service arrives whole and once', { timeout: 120000 }, async () => {
  const dir = hostDir('tvhl-');
  const first = await startWithHost(dir, { token: TOKEN });
  assert.match(first.stderr, /pty host: started a new one on /);
  const n = 3000;
  // Keeps printing for a few seconds, through the restart.
  const rec = await createSession(first,
    `i=0; while [ $i -lt ${n} ]; do i=$((i+1)); echo "L$i"; [ $((i % 100)) -eq 0 ] && sleep 0.1; done; exec sleep 600`);
  const before = await openView(first, rec.id);
  await before.waitOutput('L200');
  const shell = (await hostSessions(dir)).find((s) => s.id === rec.id);
  assert.ok(shell && shell.pid > 0);
  assert.equal((await stop(first, 'SIGKILL')).signal, 'SIGKILL');
  assert.ok(alive(shell.pid), 'the shell outlived the service');

  const second = await startWithHost(dir, { token: TOKEN });
  assert.match(second.stderr, /pty host: found one already running on .*host\.sock, version /);
  assert.ok(second.stderr.includes(`pty host: adopted ${rec.id} (pid ${shell.pid}) with its whole scrollback`), second.stderr);
  const after = await openView(second, rec.id);
  await after.waitOutput(`L${n}\r\n`, 60000);
  const want = Array.from({ length: n }, (_, i) => `L${i + 1}\r\n`).join('');
  const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');
  assert.equal(sha(after.output()), sha(want), 'every line exactly once, in order');
  const listed = await api(second, 'GET', `/api/v1/sessions/${rec.id}`);
  assert.equal(listed.status, 200);
  assert.equal(listed.body.pid, shell.pid);
});

test('delete kills one terminal in the host, stop-all kills them all, a plain shutdown none', { timeout: 120000 }, async () => {
  const dir = hostDir('tvhl-');
  const svc = await startWithHost(dir, { token: TOKEN });
  const a = await createSession(svc, 'exec sleep 600');
  const b = await createSession(svc, 'exec sleep 600');
  const c = await createSession(svc, 'exec sleep 600');
  let held = await hostSessions(dir);
  assert.deepEqual(held.map((s) => s.id).sort(), [a.id, b.id, c.id].sort());
  for (const s of held) assert.ok(s.alive);

  assert.ok([200, 204].includes((await api(svc, 'DELETE', `/api/v1/sessions/${a.id}`)).status));
  await waitFor(async () => !(await hostSessions(dir)).some((s) => s.id === a.id), 10000, 'the host to forget a');

  // A plain shutdown leaves b and c running, and the next service adopts them.
  assert.equal((await stop(svc, 'SIGTERM')).code, 0);
  assert.match(svc.stderr, /leaving 2 session\(s\) running in the pty host/);
  held = await hostSessions(dir);
  assert.deepEqual(held.map((s) => s.id).sort(), [b.id, c.id].sort());
  const again = await startWithHost(dir, { token: TOKEN });
  assert.match(again.stderr, new RegExp(`adopted ${b.id} `));
  assert.match(again.stderr, new RegExp(`adopted ${c.id} `));

  assert.equal((await api(again, 'POST', '/api/v1/sessions/stop-all')).status, 204);
  await waitFor(async () => (await hostSessions(dir)).length === 0, 10000, 'the host to hold nothing');
  assert.equal((await stop(again, 'SIGTERM')).code, 0);
  assert.match(again.stderr, /leaving 0 session\(s\) running in the pty host/);
});

test('without a host program terminals run in the service and their records are cleared at shutdown', { timeout: 60000 }, async () => {
  const dir = hostDir('tvhl-');
  const missing = path.join(dir, 'no-holdfast');
  const svc = await startWithHost(dir, { token: TOKEN, host: missing });
  assert.ok(svc.stderr.includes(`pty host: starting ${missing}: No such file or directory; opening terminals in this process instead`), svc.stderr);
  const rec = await createSession(svc, 'exec sleep 600');
  const got = await api(svc, 'GET', `/api/v1/sessions/${rec.id}`);
  assert.ok(got.body.pid > 0);
  const ppid = Number(fs.readFileSync(`/proc/${got.body.pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
  assert.equal(ppid, svc.proc.pid, 'the terminal is the service\'s own child');
  assert.equal((await stop(svc, 'SIGTERM')).code, 0);
  assert.doesNotMatch(svc.stderr, /leaving/);
  assert.ok(!alive(got.body.pid) || fs.readFileSync(`/proc/${got.body.pid}/stat`, 'utf8').includes(') Z '), 'the terminal ended with the service');
  // The database no longer records a process for it (read with the sqlite3 program).
  const recorded = execFileSync('sqlite3', [path.join(dir, 'tolvane.db'),
    `SELECT pid, pid_start FROM sessions WHERE id = '${rec.id}'`], { encoding: 'utf8', timeout: 10000 });
  assert.equal(recorded.trim(), '0|0');
});

test('a host killed under running sessions ends them in their views, and the next terminal starts a new host', { timeout: 120000 }, async () => {
  const dir = hostDir('tvhl-');
  const svc = await startWithHost(dir, { token: TOKEN });
  const oldHost = hostPid(dir);
  assert.ok(oldHost > 0);
  const views = [];
  for (let i = 0; i < 3; i++) {
    const rec = await createSession(svc, `echo up-${i}; exec sleep 600`);
    const v = await openView(svc, rec.id);
    await v.waitOutput(`up-${i}`);
    views.push({ ...v, id: rec.id, exited: () => v.exited });
  }
  process.kill(oldHost, 'SIGKILL');
  await waitFor(() => views.every((v) => v.exited()), 10000, 'every view to see its session end');
  await waitFor(() => /pty host: lost the connection/.test(svc.stderr), 5000, 'the loss in the log');

  const t0 = Date.now();
  const rec = await createSession(svc, 'echo in-the-new-host; exec sleep 600');
  const v = await openView(svc, rec.id);
  await v.waitOutput('in-the-new-host', 5000);
  assert.ok(Date.now() - t0 < 5000, `a new session worked after ${Date.now() - t0} ms`);
  const newHost = hostPid(dir);
  assert.ok(newHost > 0 && newHost !== oldHost, 'a new host was started');
  assert.ok((await hostSessions(dir)).some((s) => s.id === rec.id && s.alive));
  assert.equal(svc.stderr.match(/pty host: lost the connection/g).length, 1, svc.stderr);
  assert.match(svc.stderr, /its 3 session\(s\) ended with it/);

  // Deleting a session of the lost host has nothing left to kill and says nothing about it.
  assert.ok([200, 204].includes((await api(svc, 'DELETE', `/api/v1/sessions/${views[0].id}`)).status));
  assert.equal((await stop(svc, 'SIGTERM')).code, 0);
  assert.doesNotMatch(svc.stderr, /telling the backend to forget/);
  assert.match(svc.stderr, /leaving 1 session\(s\) running in the pty host/);
});
