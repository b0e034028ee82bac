// Damaged data under the real service: a stored row that cannot be read, a file that is not a
// database (or one from a newer version), and a disk that fills up while the service writes.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, api, cleanup, launch, startService, stopWith, tempDir, waitFor, withTimeout } from './lib/service.mjs';

const TOKEN = 'e2e-damaged-token';

afterEach(cleanup);

function sqlite(db, sql) {
  return execFileSync('sqlite3', [db, sql], { encoding: 'utf8', timeout: 10000 }).trim();
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

async function runToExit(args) {
  const svc = launch(BIN, args);
  const { code } = await withTimeout(svc.exited, 15000, `tolvane ${args.join(' ')} to exit`);
  return { code, stdout: svc.stdout, stderr: svc.stderr };
}

const unusable = [
  {
    name: 'a file that is not a database',
    make: (db) => fs.writeFileSync(db, 'my shopping list\n'.repeat(300)),
    first: /store: open sqlite: file is not a database$/m,
  },
  {
    name: 'a database from a newer version',
    make: (db) => sqlite(db, 'CREATE TABLE future (x TEXT); PRAGMA user_version = 7;'),
    first: /store: migrate: database is at version 7 but this build only knows 6: it was written by a newer version of Tolvane$/m,
  },
];
for (const c of unusable) {
  test(`${c.name} stops the service with what to do, and is left as it was`, { timeout: 30000 }, async () => {
    const dir = tempDir();
    const db = path.join(dir, 'tolvane.db');
    c.make(db);
    const before = sha(db);
    const r = await runToExit(['-addr', '127.0.0.1:0', '-db', db, '-token', TOKEN]);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, c.first);
    const last = r.stderr.trim().split('\n').pop();
    assert.ok(last.includes(`store: "${db}" cannot be used`), last);
    assert.ok(last.includes('move it aside'), last);
    assert.equal(sha(db), before, 'not one byte of it changed');
    assert.deepEqual(fs.readdirSync(dir), ['tolvane.db'], 'nothing was made beside it');
  });
}

test('a stored row that cannot be read is skipped and named; the list and stats still answer', { timeout: 60000 }, async () => {
  const dir = tempDir();
  let svc = await startService({ dir, token: TOKEN });
  const made = [];
  for (const title of ['first', 'damaged', 'third']) {
    const r = await api(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'https://example.com/', title });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    made.push(r.body);
  }
  assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);
  const bad = made[1];
  sqlite(svc.db, `UPDATE sessions SET last_active = 'sometime last week' WHERE id = '${bad.id}'`);

  svc = await startService({ dir, token: TOKEN });
  const list = await api(svc, 'GET', '/api/v1/sessions');
  assert.equal(list.status, 200);
  assert.deepEqual(list.body.map((s) => s.id), [made[0].id, made[2].id]);
  const stats = await api(svc, 'GET', '/api/v1/stats');
  assert.equal(stats.status, 200, JSON.stringify(stats.body));
  const skipLine = `store: skipping session "${bad.id}", which cannot be read: parsing time "sometime last week"`;
  assert.ok(svc.stderr.includes(skipLine), svc.stderr);
  // Start-up, the list and the stats all read it; the log says it once.
  assert.equal(svc.stderr.split(skipLine).length - 1, 1, svc.stderr);
  // The row itself is left for the user to mend or delete; deleting it works.
  assert.equal((await api(svc, 'GET', `/api/v1/sessions/${bad.id}`)).status, 404);
  assert.ok([200, 204].includes((await api(svc, 'DELETE', `/api/v1/sessions/${bad.id}`)).status));
  assert.equal(sqlite(svc.db, `SELECT COUNT(*) FROM sessions WHERE id = '${bad.id}'`), '0');
});

test('a disk that fills up: the write fails with a clear error, the service goes on, the database stays whole',
  { timeout: 90000 }, async () => {
    const dir = tempDir();
    const db = path.join(dir, 'tolvane.db');
    // A file size limit stands in for the full disk: no file of the service may grow past 512 KiB.
    const limit = 512 * 1024;
    const svc = launch('prlimit', [`--fsize=${limit}`, '--', BIN, '-addr', '127.0.0.1:0', '-db', db, '-token', TOKEN]);
    await waitFor(() => svc.stdout.includes('\n') || svc.exitCode !== null, 15000, 'the listening line');
    const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(svc.stdout);
    assert.ok(m, svc.stderr);
    Object.assign(svc, { base: m[1], token: TOKEN });

    const saved = [];
    let refused = null;
    for (let i = 0; i < 40 && !refused; i++) {
      const r = await api(svc, 'POST', '/api/v1/snippets', { title: `s${i}`, instructions: `${i} `.repeat(20000) });
      if (r.status === 200) saved.push(r.body.id);
      else refused = r;
    }
    assert.ok(refused, 'the limit was reached');
    assert.equal(refused.status, 500);
    assert.match(refused.body.error, /^(disk I\/O error: File too large|disk I\/O error while writing the database \(is the disk full\?\)|database or disk is full)$/);
    assert.ok(saved.length > 0);
    // The service is still there and still reads.
    const listed = await api(svc, 'GET', '/api/v1/snippets');
    assert.equal(listed.status, 200);
    assert.deepEqual(listed.body.map((s) => s.id), saved);
    assert.equal((await api(svc, 'GET', '/api/v1/health')).status, 200);
    assert.equal((await stopWith(svc, 'SIGTERM')).code, 0);

    // Without the limit: the file is whole and holds exactly what was acknowledged.
    assert.equal(sqlite(db, 'PRAGMA integrity_check'), 'ok');
    assert.equal(sqlite(db, 'SELECT COUNT(*) FROM snippets'), String(saved.length));
    const again = await startService({ dir, token: TOKEN });
    const after = await api(again, 'GET', '/api/v1/snippets');
    assert.deepEqual(after.body.map((s) => s.id), saved);
    const r = await api(again, 'POST', '/api/v1/snippets', { title: 'after', instructions: 'room again' });
    assert.equal(r.status, 200);
  });
