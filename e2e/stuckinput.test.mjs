// One terminal whose program never reads its input must stall nothing else: the real tolvane, with
// terminals in the PTY host and in its own process, a raw-mode program that never reads, 64 KiB
// of input pasted into it, and then everything a user and an agent do next.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createSession, hostDir, startWithHost } from './lib/host.mjs';
import { api, cleanup, startService, tempDir, waitFor } from './lib/service.mjs';
import { openView } from './lib/view.mjs';

const TOKEN = 'e2e-stuck-token';
const NOT_READING = 'the session is not reading its input';

afterEach(cleanup);

async function start(withHost) {
  let svc;
  if (withHost) {
    svc = await startWithHost(hostDir('tvst-'), { token: TOKEN });
  } else {
    const dir = tempDir('tvst-', '/tmp');
    svc = await startService({ dir, token: TOKEN, cwd: dir, env: { ...process.env, SHELL: '/bin/sh' }, listenMs: 30000 });
  }
  const on = await api(svc, 'PUT', '/api/v1/agent-control', { enabled: true });
  assert.equal(on.status, 200);
  return svc;
}

// A REST call that must answer within `ms`; its status, body and how long it took.
async function timed(svc, method, urlPath, body, ms) {
  const began = Date.now();
  const r = await api(svc, method, urlPath, body, ms);
  return { ...r, ms: Date.now() - began };
}

for (const withHost of [true, false]) {
  test(`a terminal that never reads its input stalls nothing else (${withHost ? 'with the pty host' : 'in process'})`, { timeout: 120000 }, async () => {
    const svc = await start(withHost);
    const stuck = await createSession(svc, 'stty raw -echo; echo READY; exec sleep 600');
    const other = await createSession(svc, 'echo READY; exec cat');
    const stuckView = await openView(svc, stuck.id);
    const otherView = await openView(svc, other.id);
    await stuckView.waitOutput('READY');
    await otherView.waitOutput('READY');

    // 64 KiB pasted into the program that never reads, as a view sends a paste (in pieces under
    // the message limit), then 64 KiB more from an agent.
    for (let i = 0; i < 4; i++) stuckView.ws.send(Buffer.alloc(16 * 1024, 0x61 + i));
    const agentPaste = await timed(svc, 'POST', `/api/v1/sessions/${stuck.id}/input`, { text: 'p'.repeat(65536) }, 14000);
    assert.ok(agentPaste.status === 204 || (agentPaste.status === 409 && agentPaste.body.error === NOT_READING),
      `first agent input: ${agentPaste.status} ${JSON.stringify(agentPaste.body)}`);
    assert.ok(agentPaste.ms < 8000, `first agent input took ${agentPaste.ms} ms`);

    // Typing into another session still echoes at once.
    for (let i = 0; i < 3; i++) {
      const word = `typed-${i}-`;
      const began = Date.now();
      otherView.ws.send(Buffer.from(word));
      await otherView.waitOutput(word, 5000);
      const took = Date.now() - began;
      assert.ok(took < 1000, `echo of ${word} took ${took} ms`);
    }

    // Eight more agent inputs to the stuck session while the session list is asked for: the list
    // answers, and every input answers well before the bridge would give up.
    const inputs = [];
    for (let i = 0; i < 8; i++) {
      inputs.push(timed(svc, 'POST', `/api/v1/sessions/${stuck.id}/input`, { text: `retry ${i}`, enter: true }, 14000));
    }
    const list = await timed(svc, 'GET', '/api/v1/sessions', undefined, 5000);
    assert.equal(list.status, 200);
    assert.ok(list.ms < 2000, `the session list took ${list.ms} ms`);
    const groups = await timed(svc, 'GET', '/api/v1/groups', undefined, 5000);
    assert.equal(groups.status, 200);
    for (const r of await Promise.all(inputs)) {
      assert.ok(r.ms < 8000, `an agent input took ${r.ms} ms`);
      assert.ok(r.status === 204 || (r.status === 409 && r.body.error === NOT_READING), `${r.status} ${JSON.stringify(r.body)}`);
    }
    // Once its input has not moved for a while, the answer says why, at once.
    const refused = await waitFor(async () => {
      const r = await timed(svc, 'POST', `/api/v1/sessions/${stuck.id}/input`, { text: 'once more' }, 14000);
      assert.ok(r.status === 204 || r.status === 409, `${r.status} ${JSON.stringify(r.body)}`);
      return r.status === 409 ? r : null;
    }, 10000, 'an input refused', 200);
    assert.equal(refused.body.error, NOT_READING);
    assert.ok(refused.ms < 1000, `the refusal took ${refused.ms} ms`);

    // The stuck one is interrupted at once (its program ends), then deleted.
    const interrupted = await timed(svc, 'POST', `/api/v1/sessions/${stuck.id}/interrupt`, undefined, 5000);
    assert.equal(interrupted.status, 204, JSON.stringify(interrupted.body));
    assert.ok(interrupted.ms < 2000, `the interrupt took ${interrupted.ms} ms`);
    await waitFor(() => stuckView.texts.some((t) => t.includes('"exit"')), 5000, 'the stuck session to end');
    const deleted = await timed(svc, 'DELETE', `/api/v1/sessions/${stuck.id}`, undefined, 5000);
    assert.equal(deleted.status, 204);
    assert.ok(deleted.ms < 2000, `the delete took ${deleted.ms} ms`);

    // New sessions still start, and the other one still echoes.
    const made = await createSession(svc, 'echo MADE; exec cat');
    const madeView = await openView(svc, made.id);
    await madeView.waitOutput('MADE', 10000);
    otherView.ws.send(Buffer.from('after-'));
    await otherView.waitOutput('after-', 1000);
  });
}
