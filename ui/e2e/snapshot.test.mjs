// A view saves its screen when it stops being the active one; a terminal started again from its
// record after the service restarted shows that screen first.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

test('the screen saved on leaving a view comes back after a restart', { timeout: 120000 }, async () => {
  const dir = tempDir();
  let svc = await startService(dir);
  const a = await rest(svc, 'POST', '/api/v1/sessions', { title: 'saved', command: '', work_dir: tempDir() });
  await rest(svc, 'POST', '/api/v1/sessions', { title: 'other', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByRole('tab', { name: 'saved' }).click();
  await waitFor(async () => (await viewInfo(page, a.id))?.connection === 'live', 15000, 'live');
  await page.locator(`.term-view[data-session="${a.id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type('echo snap-""shot-line\n');
  await waitForView(page, a.id, (t) => t.includes('\nsnap-shot-line'), 15000, 'output');
  await waitFor(async () => (await viewInfo(page, a.id))?.settled, 5000, 'settled');

  const saved = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/api/v1/sessions/${a.id}/snapshot`), { timeout: 10000 });
  await page.getByRole('tab', { name: 'other' }).click();
  const req = await saved;
  const body = JSON.parse(req.postData());
  assert.ok(body.screen.includes('snap-shot-line'), 'the snapshot holds the screen text');
  assert.equal(body.screen.includes('\x1b[?1049h'), false);
  await (await req.response()).finished();
  await page.close();

  await svc.stop();
  svc = await startService(dir, { token: svc.token });
  const again = await openPage(ctx, svc);
  await again.getByRole('tab', { name: 'saved' }).click();
  await waitForView(again, a.id, (t) => t.includes('\nsnap-shot-line'), 20000, 'the saved screen replayed');
});

test('a heavy coloured history is saved cut to fit, with its newest lines', { timeout: 180000 }, async () => {
  const svc = await startService();
  const a = await rest(svc, 'POST', '/api/v1/sessions', { title: 'colours', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(page, a.id))?.connection === 'live', 15000, 'live');
  await page.locator(`.term-view[data-session="${a.id}"] .xterm-helper-textarea`).focus();
  // 5000 lines with fourteen colours each: a thousand of them serialise to far more than 256 KiB.
  await page.keyboard.type(
    `awk 'BEGIN{for(i=1;i<=5000;i++){s="";for(k=0;k<14;k++)s=s sprintf("\\033[38;5;%dmw%d ",(i+k)%256,k);print s "n" i "\\033[0m"}}'; echo colours-""done\n`,
  );
  await waitForView(page, a.id, (t) => t.includes('\ncolours-done'), 90000, 'the coloured lines');
  await waitFor(async () => (await viewInfo(page, a.id))?.settled, 10000, 'settled');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/v1/sessions/${a.id}/snapshot`), { timeout: 15000 });
  await page.evaluate((id) => document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.saveSnapshot(true), a.id);
  const res = await saved;
  const body = res.request().postData();
  assert.equal(res.status(), 204, `the service took the snapshot (${Buffer.byteLength(body)} bytes)`);
  assert.ok(Buffer.byteLength(body) <= 262144);
  const screen = JSON.parse(body).screen;
  assert.ok(screen.includes('n5000'), 'the newest line is kept');
  assert.ok(screen.includes('\x1b[38;5;'), 'with its colours');
  assert.equal(screen.includes('n3000\x1b'), false, 'the oldest lines are left out');
  const kept = screen.split('\n').length;
  assert.ok(kept < 1000 && kept > 300, `fewer lines than a light history keeps, but as many as fit (${kept})`);
});
