// The tolvane program as its parent sees it: flags and exit statuses, the listening line, the
// endpoint file, the guard in front of every request, signals, the end of standard input and the
// log format. Each test starts the real binary on 127.0.0.1 with a fresh database.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, cleanup, launch, readEndpoint, startService, stopWith, tempDir, withTimeout } from './lib/service.mjs';

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const TOKEN_FORM = /^[A-Za-z0-9_-]{43}$/;

afterEach(cleanup);

// Runs the program to its end (for flag errors and fatal start-up errors).
async function runToExit(args, opts = {}) {
  const svc = launch(BIN, args, opts);
  const { code } = await withTimeout(svc.exited, 10000, `tolvane ${args.join(' ')} to exit`);
  return { code, stdout: svc.stdout, stderr: svc.stderr };
}

// The service with extra flags, under the test token unless a test names another ('' for none).
function start(args = [], { token = 'e2e-token', ...opts } = {}) {
  return startService({ args, token, ...opts });
}

async function get(svc, urlPath, init = {}) {
  return fetch(svc.base + urlPath, { redirect: 'manual', signal: AbortSignal.timeout(5000), ...init });
}

function authed(svc) {
  return { headers: { 'X-Tolvane-Token': svc.token } };
}

function logLines(svc) {
  return svc.stderr.split('\n').filter((l) => l !== '');
}

describe('flags', () => {
  const helpTexts = [
    'listen address; port 0 asks the OS for a free port',
    'absolute path to the SQLite database (required)',
    'auth token required on every request; generated if empty',
    'development mode: proxy the frontend to Vite and expose /debug/pprof/',
    'shut down when stdin closes, which happens when the parent process dies',
    'product version, reported to sessions as TERM_PROGRAM_VERSION',
    'path to the holdfast binary; sessions run inside it and survive this process',
    "the host's control socket; defaults to host.sock beside the database",
    'how long a host with no sessions and no connections waits before exiting',
  ];

  const usageCases = [
    { args: ['-h'], code: 0 },
    { args: ['--help'], code: 0 },
    { args: ['-bogus'], code: 2, message: 'flag provided but not defined: -bogus' },
    { args: ['--db=/tmp/x.db', '-pty-host-idle', 'soon'], code: 2, message: 'invalid value "soon" for flag -pty-host-idle: parse error' },
    { args: ['-dev=maybe'], code: 2, message: 'invalid boolean value "maybe" for -dev: parse error' },
    { args: ['-db'], code: 2, message: 'flag needs an argument: -db' },
  ];
  for (const c of usageCases) {
    test(`${c.args.join(' ')} prints the usage and exits ${c.code}`, { timeout: 15000 }, async () => {
      const dir = tempDir();
      const r = await runToExit(c.args, { cwd: dir });
      assert.equal(r.code, c.code);
      assert.equal(r.stdout, '');
      if (c.message) assert.ok(r.stderr.startsWith(c.message + '\n'), r.stderr);
      for (const name of ['-addr', '-db', '-token', '-dev', '-exit-with-stdin', '-app-version', '-pty-host',
        '-pty-host-socket', '-pty-host-idle']) {
        assert.match(r.stderr, new RegExp(`^  ${name}( |$)`, 'm'), `usage lists ${name}`);
      }
      for (const h of helpTexts) assert.ok(r.stderr.includes(h), `usage has "${h}"`);
      assert.ok(r.stderr.includes('(default "127.0.0.1:0")'));
      assert.ok(r.stderr.includes('(default 5m0s)'));
      assert.deepEqual(fs.readdirSync(dir), [], 'nothing created');
    });
  }

  const fatalCases = [
    { name: 'missing -db', args: [], line: '-db is required (absolute path)' },
    { name: 'relative -db', args: ['-db', 'data/tolvane.db'], line: '-db must be an absolute path, got "data/tolvane.db"' },
    { name: 'relative -db with odd characters', args: ['-db=my "db"\tfile'],
      line: '-db must be an absolute path, got "my \\"db\\"\\tfile"' },
  ];
  for (const c of fatalCases) {
    test(`${c.name} stops with status 1 and creates nothing`, { timeout: 15000 }, async () => {
      const dir = tempDir();
      const r = await runToExit(c.args, { cwd: dir });
      assert.equal(r.code, 1);
      assert.equal(r.stdout, '');
      const lines = r.stderr.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, r.stderr);
      assert.match(lines[0], LOG_PREFIX);
      assert.equal(lines[0].replace(LOG_PREFIX, ''), c.line);
      assert.deepEqual(fs.readdirSync(dir), []);
    });
  }
});

describe('start-up', () => {
  test('listening line, endpoint file with the given token, and log format', { timeout: 30000 }, async () => {
    const svc = await start([], { token: 'given-token' });
    const file = path.join(svc.dir, 'endpoint.json');
    assert.equal(fs.readFileSync(file, 'utf8'), `{"url":"http://127.0.0.1:${svc.port}","token":"given-token"}`);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.ok(!fs.existsSync(file + '.tmp'));
    assert.equal((await get(svc, '/api/v1/health', authed(svc))).status, 200);
    const { code, signal } = await stopWith(svc, 'SIGTERM');
    assert.equal(signal, null);
    assert.equal(code, 0);
    // Exactly one line on standard output, for the whole life of the process.
    assert.equal(svc.stdout, `tolvane listening on http://127.0.0.1:${svc.port}\n`);
    const lines = logLines(svc);
    for (const l of lines) assert.match(l, LOG_PREFIX, `log line ${JSON.stringify(l)}`);
    assert.match(lines[0].replace(LOG_PREFIX, ''), /^containment: pid \d+, ppid \d+, process group \d+, session \d+/);
    assert.ok(!svc.stderr.includes('given-token'), 'the token never reaches the log');
  });

  test('without -token every start has a new 43-character token in the endpoint file', { timeout: 40000 }, async () => {
    const dir = tempDir();
    const tokens = [];
    for (let i = 0; i < 2; i++) {
      const svc = await start([], { dir, token: '' });
      const ep = readEndpoint(dir);
      assert.deepEqual(Object.keys(ep), ['url', 'token']);
      assert.equal(ep.url, svc.base);
      assert.match(ep.token, TOKEN_FORM);
      tokens.push(ep.token);
      svc.token = ep.token;
      assert.equal((await get(svc, '/api/v1/health', authed(svc))).status, 200);
      assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);
      assert.ok(!svc.stderr.includes(ep.token), 'the token never reaches a log that is not a terminal');
    }
    assert.notEqual(tokens[0], tokens[1]);
  });

  test('-token-file keeps one token across starts, in a file only its owner can read', { timeout: 40000 }, async () => {
    const dir = tempDir();
    const file = path.join(dir, 'token');
    const tokens = [];
    for (let i = 0; i < 2; i++) {
      const svc = await start(['-token-file', file], { dir, token: '' });
      const ep = readEndpoint(dir);
      assert.match(ep.token, TOKEN_FORM);
      assert.equal(fs.readFileSync(file, 'utf8'), ep.token + '\n');
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      svc.token = ep.token;
      assert.equal((await get(svc, '/api/v1/health', authed(svc))).status, 200);
      assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);
      assert.ok(!svc.stderr.includes(ep.token), 'the token never reaches the log');
      assert.ok(svc.stderr.includes(`with the token from ${file}`), svc.stderr);
      tokens.push(ep.token);
    }
    assert.equal(tokens[0], tokens[1]);
  });

  const tokenFileRefusals = [
    { name: 'a token file others can read', mode: 0o644, args: (f) => ['-token-file', f],
      line: (f) => `token file "${f}": open to other users (mode 0644); chmod 600 it` },
    { name: '-token beside -token-file', mode: 0o600, args: (f) => ['-token', 'x', '-token-file', f],
      line: () => '-token and -token-file cannot both be given' },
  ];
  for (const c of tokenFileRefusals) {
    test(`${c.name} stops with status 1 before anything is opened`, { timeout: 15000 }, async () => {
      const dir = tempDir();
      const file = path.join(dir, 'token');
      fs.writeFileSync(file, 'secret\n', { mode: c.mode });
      fs.chmodSync(file, c.mode);
      const r = await runToExit(['-addr', '127.0.0.1:0', '-db', path.join(dir, 't.db'), ...c.args(file)]);
      assert.equal(r.code, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr.trim().split('\n').pop().replace(LOG_PREFIX, ''), c.line(file));
      assert.deepEqual(fs.readdirSync(dir), ['token'], 'no database was created');
    });
  }

  test('a database directory that cannot be created stops with the store message', { timeout: 15000 }, async () => {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'plain-file'), 'not a directory');
    const db = path.join(dir, 'plain-file', 'sub', 'tolvane.db');
    const r = await runToExit(['-addr', '127.0.0.1:0', '-db', db]);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    const last = r.stderr.trim().split('\n').pop();
    assert.match(last, LOG_PREFIX);
    assert.ok(last.replace(LOG_PREFIX, '').startsWith('store: '), r.stderr);
    assert.deepEqual(fs.readdirSync(dir), ['plain-file']);
  });

  test('an endpoint file that cannot be written is logged and the service still serves', { timeout: 30000 }, async () => {
    const dir = tempDir();
    // The temporary file's name is taken by a directory, so the write fails at its first step.
    fs.mkdirSync(path.join(dir, 'endpoint.json.tmp'));
    const svc = await start([], { dir });
    const want = `endpoint file: open ${path.join(dir, 'endpoint.json.tmp')}: Is a directory; ` +
      'sessions will not find a restarted service';
    assert.ok(logLines(svc).some((l) => l.replace(LOG_PREFIX, '') === want), svc.stderr);
    assert.ok(!fs.existsSync(path.join(dir, 'endpoint.json')));
    const res = await get(svc, '/api/v1/health', authed(svc));
    assert.equal(res.status, 200);
    assert.equal(await res.text(), '{"status":"ok"}\n');
    assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);
  });

  test('a taken address stops with the listen message', { timeout: 30000 }, async () => {
    const first = await start();
    const dir = tempDir();
    const r = await runToExit(['-addr', `127.0.0.1:${first.port}`, '-db', path.join(dir, 't.db'), '-token', 'x']);
    assert.equal(r.code, 1);
    const last = r.stderr.trim().split('\n').pop().replace(LOG_PREFIX, '');
    assert.equal(last, `listen: listen tcp 127.0.0.1:${first.port}: bind: Address already in use`);
    assert.ok(!fs.existsSync(path.join(dir, 'endpoint.json')), 'no endpoint file for a service that never listened');
  });
});

describe('requests', () => {
  test('the guard: token in header, cookie from ?token=, or nothing', { timeout: 30000 }, async () => {
    const svc = await start();
    const health = await get(svc, '/api/v1/health', authed(svc));
    assert.equal(health.status, 200);
    assert.equal(health.headers.get('content-type'), 'application/json');
    assert.equal(await health.text(), '{"status":"ok"}\n');

    const refused = await get(svc, '/api/v1/health');
    assert.equal(refused.status, 401);
    assert.equal(await refused.text(), 'unauthorized\n');

    const boot = await get(svc, `/?token=${svc.token}`);
    assert.equal(boot.status, 302);
    assert.equal(boot.headers.get('location'), '/');
    const cookie = boot.headers.get('set-cookie');
    assert.match(cookie, new RegExp(`^tolvane_token=${svc.token};`));
    for (const attr of ['Path=/', 'HttpOnly', 'SameSite=Strict']) assert.ok(cookie.includes(attr), cookie);
    const withCookie = await get(svc, '/api/v1/health', { headers: { Cookie: `tolvane_token=${svc.token}` } });
    assert.equal(withCookie.status, 200);
    // The allowed origins carry the port the listener was actually given.
    for (const [origin, status] of [[svc.base, 200], [`http://localhost:${svc.port}`, 200],
      [`http://127.0.0.1:${svc.port + 1}`, 403]]) {
      const res = await get(svc, '/api/v1/health', { headers: { ...authed(svc).headers, Origin: origin } });
      assert.equal(res.status, status, origin);
    }
    const page = await get(svc, '/', { headers: { Cookie: `tolvane_token=${svc.token}` } });
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    await stopWith(svc, 'SIGTERM');
  });

  test('the routers answer 404 and 405 in plain text', { timeout: 30000 }, async () => {
    const svc = await start();
    const cases = [
      { method: 'GET', path: '/api/v1/nothing', status: 404, body: '404 page not found\n' },
      { method: 'DELETE', path: '/api/v1/health', status: 405, body: 'Method Not Allowed\n', allow: ['GET', 'HEAD'] },
      { method: 'GET', path: '/debug/pprof/', status: 404, body: '404 page not found\n' },
      { method: 'GET', path: '/debug/anything', status: 404, body: '404 page not found\n' },
    ];
    for (const c of cases) {
      const res = await get(svc, c.path, { method: c.method, ...authed(svc) });
      assert.equal(res.status, c.status, `${c.method} ${c.path}`);
      assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8', `${c.method} ${c.path}`);
      assert.equal(await res.text(), c.body, `${c.method} ${c.path}`);
      if (c.allow) {
        const allow = res.headers.get('allow').split(',').map((s) => s.trim());
        for (const m of c.allow) assert.ok(allow.includes(m), `Allow: ${allow}`);
      }
    }
    await stopWith(svc, 'SIGTERM');
  });

  test('development mode lists the profiles under /debug/pprof/', { timeout: 30000 }, async () => {
    const svc = await start(['-dev']);
    const index = await get(svc, '/debug/pprof/', authed(svc));
    assert.equal(index.status, 200);
    const html = await index.text();
    for (const name of ['threads', 'memory', 'fd']) {
      assert.ok(html.includes(`<a href="${name}">`), `index lists ${name}`);
      const res = await get(svc, `/debug/pprof/${name}`, authed(svc));
      assert.equal(res.status, 200, name);
    }
    // The listening socket and every accepted one are hidden from the shells the service starts.
    const fds = await (await get(svc, '/debug/pprof/fd', authed(svc))).text();
    // Descriptors 0 to 2 are the standard streams the parent handed over; they are inherited on purpose.
    const sockets = fds.split('\n').filter((l) => l.includes('socket:') && Number(l.split(/\s+/)[0]) > 2);
    assert.ok(sockets.length >= 2, fds);
    for (const l of sockets) assert.match(l, /^\d+\s+yes\s/, `inheritable socket: ${l}`);
    // Still behind the guard.
    assert.equal((await get(svc, '/debug/pprof/')).status, 401);
    await stopWith(svc, 'SIGTERM');
  });
});

describe('shutdown', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} shuts down in order and exits 0`, { timeout: 30000 }, async () => {
      const svc = await start();
      const { code, signal: killedBy } = await stopWith(svc, signal);
      assert.equal(killedBy, null);
      assert.equal(code, 0);
      const msgs = logLines(svc).map((l) => l.replace(LOG_PREFIX, ''));
      const at = msgs.indexOf('shutting down on signal');
      assert.ok(at >= 0, svc.stderr);
      assert.equal(msgs[msgs.length - 1], 'done');
    });
  }

  test('a second signal during shutdown changes nothing', { timeout: 30000 }, async () => {
    const svc = await start();
    // The later signals arrive while the first one's shutdown is under way.
    svc.proc.kill('SIGTERM');
    svc.proc.kill('SIGINT');
    svc.proc.kill('SIGTERM');
    const { code, signal } = await withTimeout(svc.exited, 12000, 'exit');
    assert.equal(signal, null);
    assert.equal(code, 0);
    const msgs = logLines(svc).map((l) => l.replace(LOG_PREFIX, ''));
    assert.equal(msgs.filter((m) => m === 'shutting down on signal').length, 1);
    assert.equal(msgs[msgs.length - 1], 'done');
  });

  test('with -exit-with-stdin, the end of standard input shuts the service down', { timeout: 30000 }, async () => {
    const svc = await start(['-exit-with-stdin']);
    assert.equal((await get(svc, '/api/v1/health', authed(svc))).status, 200);
    const t0 = Date.now();
    svc.proc.stdin.end();
    const { code } = await withTimeout(svc.exited, 10000, 'exit after stdin closed');
    assert.equal(code, 0);
    assert.ok(Date.now() - t0 < 10000);
    const msgs = logLines(svc).map((l) => l.replace(LOG_PREFIX, ''));
    assert.ok(msgs.includes('shutting down: stdin closed, parent process is gone'), svc.stderr);
    assert.equal(msgs[msgs.length - 1], 'done');
  });

  test('without -exit-with-stdin, closing standard input does nothing', { timeout: 30000 }, async () => {
    const svc = await start();
    svc.proc.stdin.end();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(svc.exitCode, null, 'still running');
    assert.equal((await get(svc, '/api/v1/health', authed(svc))).status, 200);
    assert.ok(!svc.stderr.includes('shutting down'));
    assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);
  });
});
