// The REST API as a client sees it: sessions, the agent rules behind the agent-control switch,
// groups, layouts, snippets and stats. Each test starts the real tolvane on 127.0.0.1 with a
// fresh database; terminals run /bin/sh inside the service.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, startService, tempDir, waitFor } from './lib/service.mjs';

const OFF = 'agent control is off: turn it on under Settings, Experimental';

// Polls the service more gently than the default, as most conditions here are REST calls.
function eventually(cond, ms, what) {
  return waitFor(cond, ms, what, 50);
}

// One service for the whole file: every test makes its own sessions and records.
let svc;

before(async () => {
  svc = await startService({
    dir: tempDir('tolvane-rest-'), token: 'rest-e2e-token', env: { ...process.env, SHELL: '/bin/sh' }, stopGrace: 12000,
  });
});

after(cleanup);

// One request; the reply's status and its body (parsed when JSON).
async function api(method, urlPath, body, headers = {}) {
  const init = {
    method,
    headers: { 'X-Tolvane-Token': svc.token, ...headers },
    signal: AbortSignal.timeout(10000),
  };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const res = await fetch(svc.base + urlPath, init);
  const text = await res.text();
  const type = res.headers.get('content-type') ?? '';
  return { status: res.status, type, text, json: type.startsWith('application/json') && text ? JSON.parse(text) : undefined };
}

async function setSwitch(enabled) {
  const r = await api('PUT', '/api/v1/agent-control', { enabled });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { enabled });
}

async function createSession(body, headers) {
  const r = await api('POST', '/api/v1/sessions', body, headers);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

async function screenText(id, lines = 200) {
  const r = await api('GET', `/api/v1/sessions/${id}/screen?lines=${lines}`);
  assert.equal(r.status, 200, r.text);
  return r.json.text;
}

describe('agent rules', () => {
  test('with the switch off agents are refused and people are not', { timeout: 30000 }, async () => {
    await setSwitch(false);
    const r = await api('GET', '/api/v1/agent-control');
    assert.deepEqual(r.json, { enabled: false });
    const mine = await createSession({ title: 'by hand' });
    const refused = await api('POST', '/api/v1/sessions', { title: 'by agent' }, { 'X-Tolvane-Session': mine.id });
    assert.equal(refused.status, 403);
    assert.deepEqual(refused.json, { error: OFF });
    for (const [method, p, body] of [
      ['POST', `/api/v1/sessions/${mine.id}/input`, { text: 'x' }],
      ['GET', `/api/v1/sessions/${mine.id}/screen`],
      ['GET', `/api/v1/sessions/${mine.id}/status`],
    ]) {
      const res = await api(method, p, body);
      assert.equal(res.status, 403, p);
      assert.equal(res.json.error, OFF, p);
    }
    const upd = await api('PUT', `/api/v1/sessions/${mine.id}`, { title: 'x' }, { 'X-Tolvane-Session': mine.id });
    assert.equal(upd.status, 403);
    const del = await api('DELETE', `/api/v1/sessions/${mine.id}`, undefined, { 'X-Tolvane-Session': mine.id });
    assert.equal(del.status, 403);
    assert.equal((await api('DELETE', `/api/v1/sessions/${mine.id}`)).status, 204);
  });

  test('an agent-started session takes the caller defaults and names its parent', { timeout: 30000 }, async () => {
    await setSwitch(true);
    const caller = await createSession({ title: 'caller', work_dir: svc.dir, group_id: 'team' });
    const child = await createSession(
      { command: 'echo "parent=$TOLVANE_PARENT"; pwd; stty size; sleep 30', env_vars: 'X=1\nTOLVANE_PARENT=forged' },
      { 'X-Tolvane-Session': caller.id });
    assert.equal(child.group_id, 'team');
    assert.equal(child.work_dir, svc.dir);
    assert.equal(child.env_vars, `X=1\nTOLVANE_PARENT=${caller.id}`);
    const text = await eventually(async () => {
      const t = await screenText(child.id);
      return t.includes('30 100') ? t : null;
    }, 10000, 'the child to print its parent, directory and size');
    assert.ok(text.includes(`parent=${caller.id}`), text);
    assert.ok(text.includes(svc.dir), text);
    const stranger = await api('POST', '/api/v1/sessions', {}, { 'X-Tolvane-Session': 'no-such-session' });
    assert.equal(stranger.status, 403);
    assert.equal(stranger.json.error, 'the calling session is not running');
  });

  test('the 26th child of one caller is refused until one is deleted', { timeout: 60000 }, async () => {
    await setSwitch(true);
    const caller = await createSession({ title: 'parent' });
    const hdr = { 'X-Tolvane-Session': caller.id };
    const kids = [];
    for (let i = 0; i < 25; i++) kids.push(await createSession({ kind: 'browser', url: `site${i}.example` }, hdr));
    const over = await api('POST', '/api/v1/sessions', { kind: 'browser', url: 'one-more.example' }, hdr);
    assert.equal(over.status, 429);
    assert.equal(over.json.error, 'too many sessions started by agents; close some first');
    assert.equal((await api('DELETE', `/api/v1/sessions/${kids[0].id}`, undefined, hdr)).status, 204);
    assert.equal((await api('POST', '/api/v1/sessions', { kind: 'browser', url: 'again.example' }, hdr)).status, 200);
  });

  test('input: Enter 50 ms after the text, 413 past 64 KiB, 409 once the process has exited', { timeout: 60000 }, async () => {
    await setSwitch(true);
    // A raw-mode reader that reports, at each carriage return, the line's length and how long the
    // return came after the line's last byte.
    const script = path.join(svc.dir, 'gap.mjs');
    fs.writeFileSync(script, [
      'process.stdin.setRawMode(true);',
      'process.stdout.write("READY\\r\\n");',
      'let len = 0;',
      'let last = null;',
      'process.stdin.on("data", (data) => {',
      '  const now = performance.now();',
      '  for (const c of data) {',
      '    if (c === 13) {',
      '      const gap = last === null ? -1 : Math.floor(now - last);',
      '      process.stdout.write(`LEN=${len} GAP=${gap}\\r\\n`);',
      '      len = 0;',
      '      last = null;',
      '    } else {',
      '      len++;',
      '    }',
      '  }',
      '  if (len > 0) last = now;',
      '});',
      '',
    ].join('\n'));
    const s = await createSession({ command: `exec '${process.execPath}' '${script}'` });
    await eventually(async () => (await screenText(s.id)).includes('READY'), 10000, 'the reader to start');
    const input = (body) => api('POST', `/api/v1/sessions/${s.id}/input`, body);

    // The reading program may be scheduled late and see the text and the return in one read; so
    // a few lines (of different lengths, to tell their reports apart) until one shows the gap.
    // Without a gap it would see ~0 ms every time.
    const gaps = [];
    for (const t of ['ab', 'abc', 'abcd', 'abcde', 'abcdef', 'abcdefg']) {
      assert.equal((await input({ text: t, enter: true })).status, 204);
      const text = await eventually(async () => {
        const all = await screenText(s.id);
        return new RegExp(`LEN=${t.length} GAP=(-?\\d+)`).exec(all);
      }, 10000, `the line ${t}`);
      gaps.push(Number(text[1]));
      if (gaps.at(-1) >= 45) break;
    }
    assert.ok(gaps.at(-1) >= 45, `gaps ${gaps.join(', ')} ms`);

    const tooLong = await input({ text: 'x'.repeat(65537) });
    assert.equal(tooLong.status, 413);
    assert.equal(tooLong.json.error, 'text is too long');
    assert.equal((await input({ text: 'y'.repeat(65536), enter: true })).status, 204);
    await eventually(async () => (await screenText(s.id)).includes('LEN=65536'), 10000, 'the 64 KiB line');
    const nothing = await input({ text: '', enter: false });
    assert.equal(nothing.status, 400);
    assert.equal(nothing.json.error, 'nothing to send');

    const done = await createSession({ command: 'echo bye' });
    await eventually(async () => {
      const st = await api('GET', `/api/v1/sessions/${done.id}/status`);
      return st.json.running === false && st.json.status === 'dead';
    }, 10000, 'the process to exit');
    const late = await api('POST', `/api/v1/sessions/${done.id}/input`, { text: 'x' });
    assert.equal(late.status, 409);
    assert.equal(late.json.error, "the session's process has exited");
  });

  test('screen lines: 0 is the visible screen, 5000 is cut to 2000, -1 and abc are refused', { timeout: 30000 }, async () => {
    await setSwitch(true);
    const s = await createSession({ command: 'seq 1 3000; echo all-printed; sleep 30', cols: 40, rows: 12 });
    await eventually(async () => (await screenText(s.id, 0)).includes('all-printed'), 10000, 'seq to finish');
    const visible = await api('GET', `/api/v1/sessions/${s.id}/screen?lines=0`);
    assert.deepEqual(Object.keys(visible.json), ['cols', 'rows', 'status', 'text']);
    assert.equal(visible.json.cols, 40);
    assert.equal(visible.json.rows, 12);
    assert.ok(visible.json.text.split('\n').length <= 12);
    const none = await api('GET', `/api/v1/sessions/${s.id}/screen`);
    assert.equal(none.json.text, visible.json.text);
    const many = await api('GET', `/api/v1/sessions/${s.id}/screen?lines=5000`);
    assert.equal(many.json.text.replace(/\n$/, '').split('\n').length, 2000);
    for (const bad of ['-1', 'abc']) {
      const r = await api('GET', `/api/v1/sessions/${s.id}/screen?lines=${bad}`);
      assert.equal(r.status, 400, bad);
      assert.equal(r.json.error, 'lines must be a positive number');
    }
    const st = await api('GET', `/api/v1/sessions/${s.id}/status`);
    assert.deepEqual(Object.keys(st.json), ['idle_seconds', 'running', 'status']);
    assert.equal(st.json.running, true);
    const gone = await api('GET', '/api/v1/sessions/no-such/screen');
    assert.equal(gone.status, 404);
    assert.equal(gone.json.error, 'session not found or not running');
  });
});

describe('resources', () => {
  test('sessions: browser urls, sort order per group, reorder, snapshot cut-off, notify', { timeout: 30000 }, async () => {
    const bad = await api('POST', '/api/v1/sessions', { kind: 'browser', url: '   ' });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.error, 'a browser session needs a url');
    const ftp = await api('POST', '/api/v1/sessions', { kind: 'browser', url: 'ftp://x.example' });
    assert.equal(ftp.json.error, 'a browser session can only open http or https');
    const orders = [];
    for (let i = 0; i < 3; i++) orders.push((await createSession({ kind: 'browser', url: 'docs.example', group_id: 'g-sort' })).sort_order);
    assert.deepEqual(orders, [0, 1, 2]);
    const page = await createSession({ kind: 'browser', url: 'docs.example', group_id: 'g-other' });
    assert.equal(page.sort_order, 0);
    assert.equal(page.url, 'https://docs.example');
    assert.equal(page.last_output, '0001-01-01T00:00:00Z');
    assert.equal('notify' in page, false);

    assert.equal((await api('PUT', '/api/v1/sessions/reorder', { ids: [page.id] })).status, 204);
    assert.equal((await api('PUT', '/api/v1/sessions/reorder', { ids: [] })).json.error, 'invalid body');
    const big = await api('PUT', `/api/v1/sessions/${page.id}/snapshot`, { screen: 's'.repeat(300 * 1024) });
    assert.equal(big.status, 400);
    assert.equal(big.json.error, 'invalid body');
    assert.equal((await api('PUT', `/api/v1/sessions/${page.id}/snapshot`, { screen: 's'.repeat(200 * 1024) })).status, 204);
    const notRunning = await api('POST', `/api/v1/sessions/${page.id}/notify`, { title: 'x' });
    assert.equal(notRunning.status, 404);
    assert.equal(notRunning.json.error, 'session not running');
    assert.equal((await api('DELETE', '/api/v1/sessions/never-existed')).status, 204);

    const term = await createSession({ title: 'notify me' });
    const blank = await api('POST', `/api/v1/sessions/${term.id}/notify`, { title: '   ' });
    assert.equal(blank.json.error, 'title or body is required');
    const sound = await api('POST', `/api/v1/sessions/${term.id}/notify`, { title: 't', sound: 's'.repeat(65) });
    assert.equal(sound.json.error, 'sound name is too long');
    assert.equal((await api('POST', `/api/v1/sessions/${term.id}/notify`, { body: 'done' })).status, 204);
    const got = await api('GET', `/api/v1/sessions/${term.id}`);
    assert.equal(got.json.notify.format, 'api');
    assert.equal(got.json.notify.body, 'done');
  });

  test('groups, layouts and snippets keep their defaults and limits', { timeout: 30000 }, async () => {
    const g = (await api('POST', '/api/v1/groups', { name: 'ops', description: 'd', work_dir: '/tmp' })).json;
    assert.equal(g.color, '#7ada8c');
    const upd = await api('PUT', `/api/v1/groups/${g.id}`, { name: 'ops2' });
    assert.equal(upd.json.description, '');
    assert.equal(upd.json.work_dir, '');
    assert.equal((await api('PUT', '/api/v1/groups/nope', { name: 'x' })).json.error, 'not found');
    assert.equal((await api('POST', '/api/v1/groups', { name: 5 })).json.error, 'invalid body');

    const l = (await api('POST', '/api/v1/layouts', {})).json;
    assert.deepEqual([l.cols, l.rows, l.slots], [1, 2, '{}']);
    const l2 = (await api('PUT', `/api/v1/layouts/${l.id}`, { cols: 0, sort_order: 0, name: 'grid' })).json;
    assert.equal(l2.cols, 1);
    assert.equal(l2.name, 'grid');

    const spaces = await api('POST', '/api/v1/snippets', { title: '   ' });
    assert.equal(spaces.json.error, 'a title is required');
    const ok = await api('POST', '/api/v1/snippets', { title: ' t ', instructions: 'i'.repeat(65536) });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.title, 't');
    const over = await api('POST', '/api/v1/snippets', { title: 't', instructions: 'i'.repeat(65537) });
    assert.equal(over.json.error, 'instructions are too long');
    const first = await api('POST', '/api/v1/snippets', { title: 't'.repeat(1025), instructions: 'i'.repeat(65537) });
    assert.equal(first.json.error, 'title or description is too long');
    for (const p of ['groups', 'layouts', 'snippets']) {
      assert.equal((await api('DELETE', `/api/v1/${p}/unknown-id`)).status, 204, p);
    }
  });

  test('stats: live figures for running terminals, zeros otherwise', { timeout: 30000 }, async () => {
    const page = await createSession({ kind: 'browser', url: 'stats.example' });
    const term = await createSession({ command: 'echo stats-output; sleep 30' });
    const rows = await eventually(async () => {
      const r = await api('GET', '/api/v1/stats');
      const t = r.json.find((x) => x.session_id === term.id);
      return t && t.bytes_read > 0 ? r.json : null;
    }, 10000, 'output to be counted');
    const t = rows.find((x) => x.session_id === term.id);
    assert.deepEqual(Object.keys(t), ['session_id', 'status', 'bytes_read', 'ring_bytes', 'ring_capacity', 'seq', 'retained_frames', 'uptime_seconds']);
    assert.ok(t.seq > 0 && t.ring_bytes > 0 && t.ring_capacity > 0 && t.uptime_seconds > 0);
    const p = rows.find((x) => x.session_id === page.id);
    assert.equal(p.status, 'idle');
    assert.equal(p.bytes_read + p.ring_bytes + p.ring_capacity + p.seq + p.retained_frames + p.uptime_seconds, 0);
  });
});
