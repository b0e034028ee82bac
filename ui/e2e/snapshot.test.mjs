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
