// The workspace around the terminals: the Midnight theme on the page, the group list with its
// counts, the group dialogs, deleting the shown group, and the empty workspace.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

async function groupRow(page, name) {
  return page.locator('.group-row', { has: page.locator('.group-name', { hasText: new RegExp(`^${name}$`) }) });
}

test('groups: made from the dialog, counted, and deleted back to All with sessions under No group', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByText('No sessions yet').waitFor();
  await page.getByText('Start one to get a terminal. It keeps running even if you close this window.').waitFor();

  const theme = await page.evaluate(() => {
    const st = document.documentElement.style;
    return { base: st.getPropertyValue('--bg-base'), accent: st.getPropertyValue('--accent'), scheme: st.colorScheme };
  });
  assert.deepEqual(theme, { base: '#16161e', accent: '#7aa2f7', scheme: 'dark' });

  // A group from the dialog, with a colour that is not the default.
  await page.getByRole('button', { name: 'New group' }).click();
  const dialog = page.getByRole('dialog', { name: 'New group' });
  await dialog.locator('input[name=name]').fill('Builds');
  await dialog.getByRole('button', { name: '#7dcfff' }).click();
  await dialog.getByRole('button', { name: 'Create group' }).click();
  await dialog.waitFor({ state: 'detached' });
  const builds = await groupRow(page, 'Builds');
  await builds.waitFor();
  assert.equal(await builds.locator('.group-count').textContent(), '0');
  const made = (await rest(svc, 'GET', '/api/v1/groups')).filter((g) => g.name === 'Builds');
  assert.equal(made.length, 1);
  assert.equal(made[0].color, '#7dcfff');

  // A session made while the group is shown lands in it.
  await builds.click();
  await page.getByText('No sessions in this group').waitFor();
  await page.getByRole('button', { name: 'New session' }).first().click();
  const nd = page.getByRole('dialog', { name: 'New session' });
  assert.equal(await nd.locator('select[name=group]').inputValue(), made[0].id);
  await nd.locator('input[name=title]').fill('in-builds');
  await nd.locator('input[name=work_dir]').fill(tempDir());
  await nd.getByRole('button', { name: 'Start session' }).click();
  await page.getByRole('tab', { name: 'in-builds' }).waitFor();
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('.group-row')];
    const b = rows.find((r) => r.querySelector('.group-name')?.textContent === 'Builds');
    return b?.querySelector('.group-count')?.textContent === '1';
  });
  assert.equal(await (await groupRow(page, 'All')).locator('.group-count').textContent(), '1');
  assert.equal(await (await groupRow(page, 'No group')).count(), 0);

  // Deleting the shown group: back to All, its session now under No group.
  await builds.hover();
  await builds.getByRole('button', { name: 'Group menu Builds' }).click();
  await page.getByRole('menuitem', { name: 'Edit group' }).click();
  const ed = page.getByRole('dialog', { name: 'Edit group' });
  await ed.getByRole('button', { name: 'Delete' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete this group?' });
  await confirm.getByText('Its sessions keep running under No group.').waitFor();
  await confirm.getByRole('button', { name: 'Delete group' }).click();
  const noGroup = await groupRow(page, 'No group');
  await noGroup.waitFor();
  assert.equal(await noGroup.locator('.group-count').textContent(), '1');
  assert.match(await (await groupRow(page, 'All')).getAttribute('class'), /selected/);
  assert.equal(await (await groupRow(page, 'Builds')).count(), 0);
  await page.getByRole('tab', { name: 'in-builds' }).waitFor();
});

test('a failing create keeps the dialog open with the error text', { timeout: 60000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.getByRole('button', { name: 'New session' }).first().click();
  const nd = page.getByRole('dialog', { name: 'New session' });
  await nd.locator('input[name=title]').fill('nowhere');
  await nd.locator('input[name=work_dir]').fill('/nonexistent/tolvane-e2e-dir');
  await nd.getByRole('button', { name: 'Start session' }).click();
  const err = nd.locator('.dialog-error');
  await err.waitFor({ timeout: 10000 });
  assert.match(await err.textContent(), /^POST \/api\/v1\/sessions: .+/);
  assert.equal(await nd.count(), 1);
});

test('editing a session sends only what changed; closing an idle one needs no confirmation', { timeout: 60000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: '', command: '', work_dir: tempDir(), notes: 'keep' });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const tab = page.locator(`.tab[data-session="${s.id}"]`);
  await tab.waitFor();
  // No title: the tab falls back to the command.
  assert.equal(await tab.locator('.tab-name').textContent(), s.command);

  await tab.dblclick();
  const ed = page.getByRole('dialog', { name: 'Edit session' });
  await ed.locator('input[name=title]').fill('renamed');
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/api/v1/sessions/${s.id}`));
  await ed.locator('input[name=title]').press('Enter');
  assert.deepEqual(JSON.parse((await put).postData()), { title: 'renamed' });
  await page.getByRole('tab', { name: 'renamed' }).waitFor();
  const stored = (await rest(svc, 'GET', '/api/v1/sessions')).find((x) => x.id === s.id);
  assert.equal(stored.title, 'renamed');
  assert.equal(stored.notes, 'keep');

  // Once the shell sits at its prompt the session is not working, and closing asks nothing. The
  // prompt comes first: before the shell has printed anything the session reads idle too.
  await waitForView(page, s.id, (t) => /[$#>]$/.test(t.trimEnd()), 15000, 'the shell prompt');
  await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions'))[0].status !== 'working', 15000, 'the shell to settle');
  await page.waitForFunction((id) => !document.querySelector(`.tab[data-session="${id}"] .status-working`), s.id);
  await tab.getByRole('button', { name: 'Close session' }).click();
  await tab.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.deepEqual(await rest(svc, 'GET', '/api/v1/sessions'), []);
});

test('closing a session that is working asks first', { timeout: 60000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', {
    title: 'busy',
    // Each line differs: a line seen a moment ago again is not counted as activity.
    command: `sh -c 'i=0; while :; do i=$((i+1)); echo "tick $i"; sleep 0.05; done'`,
    work_dir: tempDir(),
  });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const tab = page.locator(`.tab[data-session="${s.id}"]`);
  await tab.locator('.status-working').waitFor({ timeout: 15000 });
  await tab.getByRole('button', { name: 'Close session' }).click();
  const confirm = page.getByRole('dialog', { name: 'Close this session?' });
  await confirm.getByText('busy is still running. Closing it stops the command.').waitFor();
  // Cancelling keeps it.
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal((await rest(svc, 'GET', '/api/v1/sessions')).length, 1);

  await tab.getByRole('button', { name: 'Close session' }).click();
  await page.getByRole('dialog', { name: 'Close this session?' }).getByRole('button', { name: 'Close session' }).click();
  await tab.waitFor({ state: 'detached' });
  await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).length === 0, 10000, 'the session to be deleted');
});
