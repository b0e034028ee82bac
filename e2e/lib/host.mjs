// The real tolvane with the real holdfast, as the end-to-end tests start them: a folder under /tmp
// (the host's socket path must stay short) whose host is killed, by the pid of its ready line,
// before the folder goes, since the host outlives every service by design.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HOST_BIN, alive, api, onCleanup, startService, tempDir } from './service.mjs';

/** The pid of the host serving `dir` (the last ready line's, when a host was replaced), or 0. */
export function hostPid(dir) {
  try {
    const all = [...fs.readFileSync(path.join(dir, 'host.sock.log'), 'utf8').matchAll(/ready .* pid=(\d+) /g)];
    return all.length ? Number(all[all.length - 1][1]) : 0;
  } catch {
    return 0;
  }
}

/** A folder for one test's database and host; its host is killed at the next cleanup(). */
export function hostDir(prefix) {
  const dir = tempDir(prefix, '/tmp');
  onCleanup(() => {
    const pid = hostPid(dir);
    if (pid > 0 && alive(pid)) process.kill(pid, 'SIGKILL');
  });
  return dir;
}

/**
 * Starts tolvane in `dir` with its terminals in the PTY host `host` (which exits after `idle`
 * without sessions or connections); the shell is /bin/sh.
 */
export function startWithHost(dir, { token, host = HOST_BIN, idle = '20s' } = {}) {
  return startService({
    dir, token, args: ['-pty-host', host, '-pty-host-idle', idle], cwd: dir,
    env: { ...process.env, SHELL: '/bin/sh' }, listenMs: 30000,
  });
}

/** A terminal session running `command` in the service's folder; its record. */
export async function createSession(svc, command, ms = 20000) {
  const r = await api(svc, 'POST', '/api/v1/sessions', { command, work_dir: svc.dir }, ms);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}
