// A view whose service goes away retries with a growing delay, gives up after five failures in a
// row, and starts again from "Try again" once the service is back.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

test('retries after 1, 2, 4 and 8 s, then shows the lost connection; Try again reconnects', { timeout: 120000 }, async () => {
  const dir = tempDir();
  let svc = await startService(dir);
  const port = new URL(svc.base).port;
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'flaky', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  // Record when the page opens terminal sockets.
  await ctx.addInitScript(() => {
    const Native = window.WebSocket;
    window.socketOpens = [];
    window.WebSocket = class extends Native {
      constructor(url, protocols) {
        super(url, protocols);
        const entry = { at: performance.now(), url: String(url), closedAt: null };
        window.socketOpens.push(entry);
        this.addEventListener('close', () => (entry.closedAt = performance.now()));
      }
    };
  });
  const page = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(page, s.id))?.connection === 'live', 15000, 'live');
  await page.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type('echo before-""restart\n');
  await waitForView(page, s.id, (t) => t.includes('\nbefore-restart'), 15000, 'output');

  const before = await page.evaluate(() => window.socketOpens.length);
  await svc.stop();
  await page.getByText('Lost connection to this session').waitFor({ timeout: 40000 });
  const opens = await page.evaluate((n) => window.socketOpens.slice(n - 1), before);
  // The last good socket, then four retries.
  assert.equal(opens.length, 5, JSON.stringify(opens));
  const gaps = opens.slice(1).map((o, i) => o.at - opens[i].closedAt);
  const expected = [1000, 2000, 4000, 8000];
  gaps.forEach((g, i) => {
    assert.ok(g >= expected[i] - 20 && g < expected[i] + 1500, `retry ${i + 1} after ${g} ms`);
  });
  // The position is carried over: retries ask for the frames after the last one shown.
  const lastSeq = new URL(opens[4].url).searchParams.get('last_seq');
  assert.ok(Number(lastSeq) > 0, `last_seq ${lastSeq}`);
  assert.equal(await viewInfo(page, s.id).then((v) => v.connection), 'lost');

  // Same address and token, so the page's cookie is still good.
  svc = await startService(dir, { addr: `127.0.0.1:${port}`, token: svc.token });
  await page.getByRole('button', { name: 'Try again' }).click();
  await waitFor(async () => (await viewInfo(page, s.id))?.connection === 'live', 15000, 'live again');
  assert.equal(await page.getByText('Lost connection to this session').count(), 0);
  // The terminal was started afresh, so its numbering restarted: the remembered ring id lets the
  // service tell the view to start over instead of skipping the new frames as old ones.
  const ring = new URL((await page.evaluate(() => window.socketOpens.at(-1).url))).searchParams.get('ring');
  assert.ok(ring, 'the reconnect names the ring it last saw');
  await waitFor(async () => (await viewInfo(page, s.id))?.resyncs >= 1, 10000, 'a resync after the restart');
  // The terminal came back from its record; typing reaches it.
  await page.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type('echo after-""restart\n');
  await waitForView(page, s.id, (t) => t.includes('\nafter-restart'), 15000, 'output after the restart');
});
