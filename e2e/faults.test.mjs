// Faults a real user meets, injected into the real programs: the service killed with SIGKILL while
// many terminals print, the PTY host killed with SIGKILL, and the service restarted many times in
// a row. What must hold: nothing printed is lost, doubled or reordered; only provably old
// processes are killed; and nothing is left behind (processes, descriptors, socket files, zombies).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createSession, hostDir as hostFolder, hostPid, startWithHost } from './lib/host.mjs';
import { alive, api, cleanup, HOST_BIN, onCleanup, stopWith, waitFor } from './lib/service.mjs';
import { openView } from './lib/view.mjs';

const TOKEN = 'e2e-faults-token';

afterEach(cleanup);

// The fields of /proc/<pid>/stat after the command name: [state, ppid, pgrp, session, ...].
function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(') ') + 2).split(' ');
  } catch {
    return null;
  }
}

function running(pid) {
  const st = procStat(pid);
  return st !== null && st[0] !== 'Z';
}

// Every process whose parent is `pid`, as [pid, state].
function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = procStat(Number(name));
    if (st && Number(st[1]) === pid) out.push([Number(name), st[0]]);
  }
  return out;
}

// Processes a test made that may outlive everything it started (shells that ignore the hangup).
const strays = new Set();

// A folder for one test's database and host (see lib/host.mjs); the strays are killed (by pid)
// before it goes.
function hostDir() {
  const dir = hostFolder('tvft-');
  onCleanup(() => {
    for (const pid of strays) {
      if (alive(pid)) process.kill(pid, 'SIGKILL');
    }
    strays.clear();
  });
  return dir;
}

function sqlite(dir, sql) {
  return execFileSync('sqlite3', [path.join(dir, 'tolvane.db'), sql], { encoding: 'utf8', timeout: 10000 }).trim();
}

test('kill -9 of the service while 20 terminals print: all are adopted and every view gets each line once, in order',
  { timeout: 300000 }, async () => {
    const dir = hostDir();
    const first = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    const count = 20;
    const lines = 600;
    // All start printing together once the last one exists, slowly enough to keep going through
    // the restart (at least 6 s), then print a marker.
    const go = path.join(dir, 'go');
    const cmd = (k) => `while [ ! -e ${go} ]; do sleep 0.1; done; i=0; while [ $i -lt ${lines} ]; do i=$((i+1)); ` +
      `echo "S${k} L$i"; [ $((i % 20)) -eq 0 ] && sleep 0.2; done; echo "S${k} END"; exec sleep 600`;
    const recs = [];
    for (let k = 0; k < count; k++) recs.push(await createSession(first, cmd(k)));
    const before = await Promise.all(recs.map((r) => openView(first, r.id)));
    fs.writeFileSync(go, '');
    // Every terminal has begun printing before the kill.
    await waitFor(() => before.every((v) => v.output().includes(' L20\r\n')), 60000, 'every terminal to print');
    assert.equal((await stopWith(first, 'SIGKILL', 15000)).signal, 'SIGKILL');

    const second = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    for (const r of recs) assert.match(second.stderr, new RegExp(`pty host: adopted ${r.id} \\(pid \\d+\\)`));
    const after = await Promise.all(recs.map((r) => openView(second, r.id)));
    await waitFor(() => after.every((v, k) => v.output().includes(`S${k} END\r\n`)), 180000, 'every terminal to finish');
    for (let k = 0; k < count; k++) {
      const want = Array.from({ length: lines }, (_, i) => `S${k} L${i + 1}\r\n`).join('') + `S${k} END\r\n`;
      assert.equal(after[k].output(), want, `terminal ${k}: replay and live output, each line once and in order`);
      const seqs = after[k].seqs;
      for (let i = 1; i < seqs.length; i++) assert.equal(seqs[i], seqs[i - 1] + 1n, `terminal ${k}: sequence numbers in order`);
      assert.equal(seqs[0], 1n, `terminal ${k}: the replay starts at the first frame`);
    }
  });

test('kill -9 of the host: the next service reaps recorded processes only where the start time matches',
  { timeout: 120000 }, async () => {
    const dir = hostDir();
    const svc = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    // Shells that ignore the hangup, so they outlive their host as a stuck program would.
    const recs = [];
    for (let k = 0; k < 3; k++) recs.push(await createSession(svc, 'trap "" HUP; exec sleep 600'));
    const pids = [];
    for (const r of recs) {
      const got = await api(svc, 'GET', `/api/v1/sessions/${r.id}`);
      assert.ok(got.body.pid > 0);
      pids.push(got.body.pid);
      strays.add(got.body.pid);
    }
    const host = hostPid(dir);
    assert.ok(host > 0);
    assert.equal((await stopWith(svc, 'SIGKILL', 15000)).signal, 'SIGKILL');
    process.kill(host, 'SIGKILL');
    await waitFor(() => !running(host), 10000, 'the host to die');
    for (const pid of pids) assert.ok(running(pid), 'the shells outlive their host');

    // The second record's process now looks like another program that got the same pid.
    sqlite(dir, `UPDATE sessions SET pid_start = pid_start + 1000000 WHERE id = '${recs[1].id}'`);
    // The third record names a pid that no longer exists.
    sqlite(dir, `UPDATE sessions SET pid = 999999999 WHERE id = '${recs[2].id}'`);

    const next = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    assert.match(next.stderr, /pty host: started a new one on /);
    assert.ok(next.stderr.includes(`reap: killed pid ${pids[0]} left by a previous run (session ${recs[0].id})`), next.stderr);
    assert.ok(next.stderr.includes(`reap: pid ${pids[1]} belongs to another process now, leaving it alone`), next.stderr);
    assert.match(next.stderr, /reap: cleaned up 1 process\(es\) left by a previous run/);
    await waitFor(() => !running(pids[0]), 10000, 'the matching process to end');
    assert.ok(running(pids[1]), 'a process whose start time differs is left alone');
    assert.ok(running(pids[2]), 'a process the records no longer name is left alone');
    // Every record is cleared, killed or not, so none is considered again.
    assert.equal(sqlite(dir, 'SELECT COUNT(*) FROM sessions WHERE pid != 0 OR pid_start != 0'), '0');
  });

// The holdfast processes started for this folder.
function hostsServing(dir) {
  const bin = fs.realpathSync(HOST_BIN);
  let n = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === bin && fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(dir)) n++;
    } catch {
      // gone meanwhile
    }
  }
  return n;
}

// What the host and the folder hold between restarts, counted.
function footprint(dir, host) {
  const fds = fs.readdirSync(`/proc/${host}/fd`).length;
  const kids = children(host);
  const sockets = fs.readdirSync(dir).filter((n) => {
    try {
      return fs.statSync(path.join(dir, n)).isSocket();
    } catch {
      return false;
    }
  });
  return {
    hostFds: fds,
    hostChildren: kids.filter(([, s]) => s !== 'Z').length,
    zombies: kids.filter(([, s]) => s === 'Z').length + children(process.pid).filter(([, s]) => s === 'Z').length,
    sockets: sockets.sort().join(','),
    hosts: hostsServing(dir),
  };
}

test('50 restarts of the service in a row leave no process, descriptor, socket file or zombie behind',
  { timeout: 300000 }, async () => {
    const dir = hostDir();
    let svc = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    const recs = [];
    for (let k = 0; k < 3; k++) recs.push(await createSession(svc, 'exec sleep 600'));
    const host = hostPid(dir);
    assert.ok(host > 0);
    // Settled: one full restart first, so what a service's first connection opens is counted.
    assert.equal((await stopWith(svc, 'SIGTERM', 15000)).code, 0);
    svc = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    const ids = new Set(recs.map((r) => r.id));
    const listed = await api(svc, 'GET', '/api/v1/sessions');
    assert.deepEqual(new Set(listed.body.map((s) => s.id)), ids);
    assert.equal((await stopWith(svc, 'SIGTERM', 15000)).code, 0);
    const base = footprint(dir, host);
    assert.equal(base.hostChildren, 3);
    assert.equal(base.zombies, 0);
    assert.equal(base.hosts, 1);

    const restarts = 50;
    for (let i = 0; i < restarts; i++) {
      svc = await startWithHost(dir, { token: TOKEN, idle: '30s' });
      // Each run does what a user's does: it adopts, answers and has a view open when stopped.
      const v = await openView(svc, recs[i % recs.length].id);
      assert.equal((await api(svc, 'GET', '/api/v1/sessions')).status, 200);
      const stopped = i % 5 === 4 ? await stopWith(svc, 'SIGKILL', 15000) : await stopWith(svc, 'SIGTERM', 15000);
      assert.ok(stopped.code === 0 || stopped.signal === 'SIGKILL', JSON.stringify(stopped) + svc.stderr);
      v.ws.terminate();
    }
    // The host closes a dead service's connections on its own; give it a moment, with a deadline.
    let now;
    await waitFor(() => {
      now = footprint(dir, host);
      return now.hostFds === base.hostFds;
    }, 15000, 'the host to close what the services opened').catch(() => {});
    assert.deepEqual(now, base, `after ${restarts} restarts: ${JSON.stringify(now)} instead of ${JSON.stringify(base)}`);
    assert.ok(running(host), 'the same host serves every restart');
    // Every shell is still the one it was, held by the same host.
    svc = await startWithHost(dir, { token: TOKEN, idle: '30s' });
    const final = await api(svc, 'GET', '/api/v1/sessions');
    assert.deepEqual(new Set(final.body.map((s) => s.id)), ids);
  });
