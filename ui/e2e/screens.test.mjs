// Every dialog with its texts and keys, the empty workspace, and screenshots of the workspace at
// two window sizes. With TOLVANE_README_SHOT set to a path, the workspace picture for the README
// is written there too (scripts/screenshot.sh).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, tempDir, waitForView } from './harness.mjs';
import { callsOf, openWith, shot } from './fakebridge.mjs';

afterEach(cleanup);

test('the empty workspace and every dialog: texts, Escape, Enter and Ctrl+Enter', { timeout: 120000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { settings: { experimentalBrowserSessions: 'true' } });
  await page.getByText('No sessions yet').waitFor();
  await page.getByText('Start one to get a terminal. It keeps running even if you close this window.').waitFor();
  await page.getByText('No layouts yet').waitFor();
  await page.getByText('No snippets yet').waitFor();
  // The keyboard reaches the empty workspace's button, with a visible focus ring.
  await page.locator('.empty-workspace button').focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  await shot(page, 'empty-workspace');

  // New session: Escape closes; the browser kind changes the fields and the button.
  await page.keyboard.press('Enter');
  let d = page.getByRole('dialog', { name: 'New session' });
  await d.getByText('Leave blank to start your login shell.').waitFor();
  await d.getByText('One KEY=value per line. Adds to your global and group settings.').waitFor();
  await shot(page, 'dialog-new-session');
  await d.getByRole('radio', { name: 'Browser' }).click();
  await d.getByText('Anything http or https. A bare host is taken as https.').waitFor();
  await d.getByRole('button', { name: 'Open' }).waitFor();
  await shot(page, 'dialog-new-session-browser');
  await d.getByRole('radio', { name: 'Terminal' }).click();
  await d.locator('input[name=title]').press('Escape');
  await d.waitFor({ state: 'detached' });

  // Enter in a field submits; the session shows and is active.
  await page.getByRole('button', { name: 'New session' }).first().click();
  d = page.getByRole('dialog', { name: 'New session' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'title');
  await d.locator('input[name=title]').fill('first');
  await d.locator('input[name=work_dir]').fill(tempDir());
  await d.locator('input[name=work_dir]').press('Enter');
  await d.waitFor({ state: 'detached' });
  const first = (await rest(svc, 'GET', '/api/v1/sessions'))[0];
  await page.locator(`.tab.active[data-session="${first.id}"]`).waitFor();

  // Edit session: Enter in the notes text adds a line, Ctrl+Enter submits.
  await page.getByRole('button', { name: 'Edit session' }).click();
  d = page.getByRole('dialog', { name: 'Edit session' });
  await d.getByText('Shown on the tab. Blank falls back to the command.').waitFor();
  await d.locator('textarea[name=notes]').fill('line one');
  await d.locator('textarea[name=notes]').press('Enter');
  assert.equal(await d.count(), 1);
  await d.locator('textarea[name=notes]').type('line two');
  await shot(page, 'dialog-edit-session');
  await d.locator('textarea[name=notes]').press('Control+Enter');
  await d.waitFor({ state: 'detached' });
  await waitForRest(svc, (list) => list[0].notes === 'line one\nline two');

  // Group dialogs: twenty swatches, delete with its hint and confirmation.
  await page.getByRole('button', { name: 'New group' }).click();
  d = page.getByRole('dialog', { name: 'New group' });
  assert.equal(await d.locator('.swatch').count(), 20);
  assert.equal(await d.locator('.swatch.selected').getAttribute('aria-label'), '#7ada8c');
  await d.locator('input[name=name]').fill('Builds');
  await shot(page, 'dialog-new-group');
  await d.locator('input[name=name]').press('Enter');
  await d.waitFor({ state: 'detached' });
  const row = page.locator('.group-row', { hasText: 'Builds' });
  await row.dblclick();
  d = page.getByRole('dialog', { name: 'Edit group' });
  await d.getByText('Sessions in this group are kept and moved out of it.').waitFor();
  await shot(page, 'dialog-edit-group');
  await d.press('Escape');
  await row.getByRole('button', { name: 'Group menu Builds' }).click();
  await shot(page, 'menu-group');
  await page.getByRole('menuitem', { name: 'Delete group' }).click();
  d = page.getByRole('dialog', { name: 'Delete this group?' });
  await d.getByText('"Builds" is deleted. Its sessions keep running under No group.').waitFor();
  await shot(page, 'dialog-delete-group');
  await d.press('Escape');
  await d.waitFor({ state: 'detached' });

  // Snippets: a title is required; pasting goes into the active session, copying to the clipboard.
  await page.locator('.group-row[data-group="*"]').click();
  await page.locator(`.tab.active[data-session="${first.id}"]`).waitFor();
  await page.getByRole('button', { name: 'New snippet' }).click();
  d = page.getByRole('dialog', { name: 'New snippet' });
  await d.locator('textarea[name=instructions]').fill('echo pasted-from-snippet');
  await d.locator('textarea[name=instructions]').press('Control+Enter');
  await d.getByText('A snippet needs a title.').waitFor();
  await d.locator('input[name=title]').fill('Greeting');
  await d.locator('input[name=description]').fill('Says hello');
  await shot(page, 'dialog-new-snippet');
  await d.locator('input[name=description]').press('Enter');
  await d.waitFor({ state: 'detached' });
  await page.locator('.snippet-paste', { hasText: 'Greeting' }).click();
  await waitForView(page, first.id, (t) => t.includes('echo pasted-from-snippet'), 15000, 'the snippet pasted');
  await page.locator(`.term-view[data-session="${first.id}"] .term-box`).click();
  await page.keyboard.press('Enter');
  await waitForView(page, first.id, (t) => t.includes('\npasted-from-snippet'), 15000, 'the snippet pasted and run');
  await page.locator('.snippet-row').hover();
  await page.getByRole('button', { name: 'Snippet menu Greeting' }).click();
  await shot(page, 'menu-snippet');
  await page.getByRole('menuitem', { name: 'Copy description' }).click();
  assert.deepEqual(await callsOf(page, 'writeClipboard'), [['Says hello']]);
  // "Copy to snippet" from a terminal's menu opens the dialog with the selection as instructions.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tolvane:copy-to-snippet', { detail: 'make test' })));
  d = page.getByRole('dialog', { name: 'New snippet' });
  assert.equal(await d.locator('textarea[name=instructions]').inputValue(), 'make test');
  await d.press('Escape');
  await d.waitFor({ state: 'detached' });
  await page.locator('.snippet-row').hover();
  await page.getByRole('button', { name: 'Snippet menu Greeting' }).click();
  await page.getByRole('menuitem', { name: 'Delete snippet' }).click();
  d = page.getByRole('dialog', { name: 'Delete this snippet?' });
  await d.getByRole('button', { name: 'Delete snippet' }).click();
  await page.getByText('No snippets yet').waitFor();

  // Closing a working session asks first.
  const busy = await rest(svc, 'POST', '/api/v1/sessions', {
    title: 'busy',
    command: `sh -c 'i=0; while :; do i=$((i+1)); echo "tick $i"; sleep 0.05; done'`,
    work_dir: tempDir(),
  });
  const tab = page.locator(`.tab[data-session="${busy.id}"]`);
  await tab.locator('.status-working').waitFor({ timeout: 15000 });
  await tab.getByRole('button', { name: 'Close session' }).click();
  d = page.getByRole('dialog', { name: 'Close this session?' });
  await d.getByText('busy is still running. Closing it stops the command.').waitFor();
  await shot(page, 'dialog-close-session');
  await d.press('Escape');
  await d.waitFor({ state: 'detached' });
  assert.deepEqual(page.consoleLines.filter((x) => x.startsWith('pageerror')), []);
});

async function waitForRest(svc, pred) {
  const deadline = Date.now() + 10000;
  for (;;) {
    if (pred(await rest(svc, 'GET', '/api/v1/sessions'))) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for the stored change');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a 2 x 2 layout with live sessions at 1024 x 700 and 1920 x 1080', { timeout: 120000 }, async () => {
  const svc = await startService();
  const g = await rest(svc, 'POST', '/api/v1/groups', { name: 'Services', color: '#bb9af7', work_dir: '', env_vars: '' });
  const mk = (title, command, group_id = '') => rest(svc, 'POST', '/api/v1/sessions', { title, command, work_dir: tempDir(), group_id, notes: '' });
  const build = await mk('build', `sh -c 'for i in 1 2 3 4 5 6; do echo "[$i/6] compiling module_$i.cpp"; done; echo "build finished"; exec sh'`);
  const logs = await mk('api logs', `sh -c 'i=0; while :; do i=$((i+1)); echo "GET /api/v1/items $i 200 3ms"; sleep 1; done'`, g.id);
  const db = await mk('database', `sh -c 'echo "listening on 5432"; exec sh'`, g.id);
  const shellS = await mk('shell', '');
  await rest(svc, 'PUT', `/api/v1/sessions/${shellS.id}`, { notes: 'release checklist' });
  await rest(svc, 'POST', '/api/v1/snippets', { title: 'Review the diff', description: 'Ask an agent for a review', instructions: 'Review the staged changes.' });
  await rest(svc, 'POST', '/api/v1/layouts', { name: 'Pair', template: 'split-h', cols: 2, rows: 1, slots: '{}' });
  const l = await rest(svc, 'POST', '/api/v1/layouts', {
    name: 'Work',
    template: 'grid-4',
    cols: 2,
    rows: 2,
    slots: JSON.stringify({ tl: { kind: 'session', id: build.id }, tr: { kind: 'group', id: g.id }, bl: { kind: 'session', id: shellS.id } }),
  });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, {});
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  await waitForView(page, build.id, (t) => t.includes('build finished'), 20000, 'the build output');
  await waitForView(page, logs.id, (t) => t.includes('GET /api'), 20000, 'the log output');
  await page.locator('.pane-body[data-drop-slot="br"] .pane-picker').selectOption(`s:${db.id}`);
  await waitForView(page, db.id, (t) => t.includes('listening'), 20000, 'the database output');
  await page.locator(`.term-view[data-session="${shellS.id}"] .term-box`).click();
  await page.keyboard.type('ls');

  for (const [w, h] of [[1024, 700], [1920, 1080], [1440, 900]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(400);
    // Nothing spills out of the window, and every pane head keeps its number in view.
    const spill = await page.evaluate(() => {
      const bad = [];
      for (const el of document.querySelectorAll('.pane-head, .tab-bar, .sidebar, .view-host:not([hidden])')) {
        const r = el.getBoundingClientRect();
        if (r.right > window.innerWidth + 0.5 || r.bottom > window.innerHeight + 0.5 || r.left < -0.5 || r.top < -0.5) bad.push(el.className);
      }
      for (const n of document.querySelectorAll('.pane-head .pane-number')) {
        const r = n.getBoundingClientRect();
        const head = n.closest('.pane-head').getBoundingClientRect();
        if (r.right > head.right || r.width === 0) bad.push('pane number');
      }
      return bad;
    });
    assert.deepEqual(spill, [], `at ${w}x${h}`);
    if (w === 1440) {
      if (process.env.TOLVANE_README_SHOT) await page.screenshot({ path: process.env.TOLVANE_README_SHOT });
    } else await shot(page, `workspace-${w}x${h}`);
  }
  await page.setViewportSize({ width: 1200, height: 800 });
  await shot(page, 'layout-2x2-live');
});
