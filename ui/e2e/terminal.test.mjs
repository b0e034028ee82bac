// The web client in a real browser against the real service: creating a session from the
// dialog, typing into it, resuming after a reload, two views of one session, a session that
// cannot start, closing on exit, and catching up after falling far behind.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  cleanup, exactLines, openBrowser, openPage, rest, startService, tempDir, viewInfo, viewText, waitFor, waitForView,
} from './harness.mjs';

afterEach(cleanup);

async function createFromDialog(page, { title, workDir }) {
  await page.getByRole('button', { name: 'New session' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New session' });
  await dialog.locator('input[name=title]').fill(title);
  if (workDir) await dialog.locator('input[name=work_dir]').fill(workDir);
  await dialog.getByRole('button', { name: 'Start session' }).click();
  await dialog.waitFor({ state: 'detached' });
  const tab = page.getByRole('tab', { name: title });
  await tab.waitFor();
  return tab.getAttribute('data-session');
}

async function typeLine(page, id, line) {
  await page.locator(`.term-view[data-session="${id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('a session made from the dialog echoes what is typed, and a reload shows its history once', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByText('No sessions yet').waitFor();
  // The token was turned into a cookie and taken out of the address.
  assert.equal(await page.title(), 'Tolvane');

  const dir = tempDir();
  const id = await createFromDialog(page, { title: 'first', workDir: dir });
  assert.match(id, /^[0-9a-f-]{36}$/);
  const listed = await rest(svc, 'GET', '/api/v1/sessions');
  assert.equal(listed.length, 1);
  assert.equal(listed[0].work_dir, dir);
  assert.equal(listed[0].title, 'first');

  await waitFor(async () => (await viewInfo(page, id))?.connection === 'live', 15000, 'the view to go live');
  await typeLine(page, id, 'echo hel""lo');
  await waitForView(page, id, (t) => exactLines(t, 'hello') === 1, 15000, 'hello in the terminal');

  await page.reload();
  await page.getByRole('tab', { name: 'first' }).waitFor();
  const after = await waitForView(page, id, (t) => exactLines(t, 'hello') >= 1, 15000, 'the replayed history');
  // Count only once the view has taken in and written everything the terminal has printed.
  await waitFor(async () => {
    const seq = (await rest(svc, 'GET', '/api/v1/stats')).find((r) => r.session_id === id)?.seq;
    const info = await viewInfo(page, id);
    return seq > 0 && info?.lastSeq === seq && info.settled;
  }, 15000, 'the view to catch up with the terminal and settle');
  const text = await viewText(page, id);
  assert.equal(exactLines(text, 'hello'), 1, `history shown once:\n${text}\n(before: ${after.length} chars)`);
  assert.equal(text.includes('output skipped'), false);
});

test('a second page views only until it takes control', { timeout: 90000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'shared', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  const a = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(a, s.id))?.role === 'primary', 15000, 'page A to be primary');
  const b = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(b, s.id))?.connection === 'live', 15000, 'page B to go live');
  await b.getByText('Viewing only').waitFor();
  await b.getByText('Click to take control').waitFor();
  assert.equal(await a.getByText('Viewing only').count(), 0);

  await b.getByText('Viewing only').click();
  await waitFor(async () => (await viewInfo(b, s.id))?.role === 'primary', 5000, 'page B to be primary');
  await a.getByText('Viewing only').waitFor({ timeout: 5000 });
  assert.equal(await b.getByText('Viewing only').count(), 0);

  // Input from the primary reaches the shell; both pages see the result.
  await typeLine(b, s.id, 'echo from""b');
  await waitForView(b, s.id, (t) => exactLines(t, 'fromb') === 1, 15000, 'echo in page B');
  await waitForView(a, s.id, (t) => exactLines(t, 'fromb') === 1, 15000, 'echo in page A');
});

test('a session whose working directory is gone shows that it could not start', { timeout: 90000 }, async () => {
  const dir = tempDir();
  const work = fs.mkdtempSync(path.join(dir, 'work-'));
  let svc = await startService(dir);
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'doomed', command: '', work_dir: work });
  await svc.stop();
  fs.rmSync(work, { recursive: true, force: true });
  svc = await startService(dir);

  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByText('This session could not start').waitFor({ timeout: 15000 });
  await page.getByText(`Working directory: ${work}`).waitFor();
  await page.getByRole('button', { name: 'Try again' }).waitFor();
  const info = await viewInfo(page, s.id);
  assert.equal(info.connection, 'failed');
});

test('a session whose command ends is closed, unless the setting says otherwise', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const first = await rest(svc, 'POST', '/api/v1/sessions', { title: 'ends', command: '', work_dir: tempDir() });
  await waitFor(async () => (await viewInfo(page, first.id))?.connection === 'live', 15000, 'the view to go live');
  await typeLine(page, first.id, 'exit');
  await page.getByRole('tab', { name: 'ends' }).waitFor({ state: 'detached', timeout: 15000 });
  await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).length === 0, 10000, 'the session to be deleted');

  await page.evaluate(() => localStorage.setItem('autoCloseOnExit', 'false'));
  await page.reload();
  const kept = await rest(svc, 'POST', '/api/v1/sessions', { title: 'kept', command: '', work_dir: tempDir() });
  await waitFor(async () => (await viewInfo(page, kept.id))?.connection === 'live', 15000, 'the view to go live');
  await typeLine(page, kept.id, 'exit');
  await waitFor(async () => (await viewInfo(page, kept.id))?.connection === 'exited', 15000, 'the exit to arrive');
  const left = await rest(svc, 'GET', '/api/v1/sessions');
  assert.deepEqual(left.map((x) => x.id), [kept.id]);
  assert.equal(await page.getByRole('tab', { name: 'kept' }).count(), 1);
});

test('a view that fell far behind starts over from the retained history instead of mixing', { timeout: 120000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'flood', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  let page = await openPage(ctx, svc);
  // Enough scrollback to hold the whole flood, so anything not cleared would still be there.
  await page.evaluate(() => localStorage.setItem('terminalScrollback', '100000'));
  await page.close();
  page = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(page, s.id))?.connection === 'live', 15000, 'the view to go live');
  await typeLine(page, s.id, 'echo mark""er-before');
  await waitForView(page, s.id, (t) => exactLines(t, 'marker-before') === 1, 15000, 'the first marker');

  // Take page A away without letting it reconnect, flood far more than the service keeps
  // through a second page, then let A come back with its old position.
  await page.evaluate((id) => {
    document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.disconnect();
  }, s.id);
  const typist = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(typist, s.id))?.connection === 'live', 15000, 'the second page to go live');
  // About 2 MB in 16000 lines: twice what the service keeps, well inside the scrollback.
  await typeLine(typist, s.id, `seq -f "row %.0f ${'x'.repeat(120)}" 1 16000; echo flood-""done`);
  await waitForView(typist, s.id, (t) => exactLines(t, 'flood-done') === 1, 60000, 'the flood to end in the second page');
  await typist.close();

  await page.evaluate((id) => document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.retry(), s.id);
  await waitFor(async () => (await viewInfo(page, s.id))?.resyncs >= 1, 30000, 'a resync');
  const text = await waitForView(page, s.id, (t) => exactLines(t, 'flood-done') === 1, 60000, 'the end of the flood');

  assert.equal(text.includes('output skipped'), false, 'no lost-output marker');
  assert.equal(text.includes('marker-before'), false, 'the screen was cleared before the replay');
  const rows = text.split('\n').map((l) => /^row (\d+) x+$/.exec(l.trimEnd())).filter(Boolean).map((m) => Number(m[1]));
  assert.ok(rows.length > 1000, `rows seen: ${rows.length}`);
  // The replay starts where the service's history starts: not at the first row.
  assert.ok(rows[0] > 1, `first row ${rows[0]}`);
  for (let i = 1; i < rows.length; i++) assert.equal(rows[i], rows[i - 1] + 1, `consecutive rows at ${i}`);
  assert.equal(rows[rows.length - 1], 16000);
});
