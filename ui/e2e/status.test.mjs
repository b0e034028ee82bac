// The client's own reading of session status with a fake clock in the page (also across a
// reload), notifications through a fake desktop shell, navigation from hotkeys and menu commands,
// and a group deleted by someone else.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, waitFor } from './harness.mjs';
import { callsOf, installBridge, openWith } from './fakebridge.mjs';

afterEach(cleanup);

const shell = (title, extra = {}) => ({ title, command: '', work_dir: tempDir(), ...extra });
const dotOf = (page, id) => page.locator(`.tab-bar[aria-label=Sessions] .tab[data-session="${id}"] .status-dot`);

async function settled(svc, id) {
  await waitFor(async () => {
    const s = (await rest(svc, 'GET', '/api/v1/sessions')).find((x) => x.id === id);
    return s && s.status !== 'working' && s.last_output !== '0001-01-01T00:00:00Z' ? s : null;
  }, 20000, 'the session to go quiet after its first output');
}

test('looked at and left: Waiting, Idle after ten minutes, Needs you on new output, also after a reload', { timeout: 120000 }, async () => {
  const svc = await startService();
  const dir = tempDir();
  const trigger = path.join(dir, 'poke');
  const first = await rest(svc, 'POST', '/api/v1/sessions', shell('first'));
  const quiet = await rest(svc, 'POST', '/api/v1/sessions', {
    title: 'quiet',
    command: `sh -c 'echo ready; while [ ! -e ${trigger} ]; do sleep 0.2; done; echo poked; exec sleep 100000'`,
    work_dir: dir,
  });
  await settled(svc, quiet.id);
  const ctx = await openBrowser();
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  await page.clock.install({ time: new Date() });
  await installBridge(page, {});
  await page.goto(`${svc.base}/?token=${encodeURIComponent(svc.token)}`);

  // Never looked at: it has news.
  await page.locator(`.tab[data-session="${first.id}"].active`).waitFor();
  assert.equal(await dotOf(page, quiet.id).getAttribute('title'), 'Needs you');
  await page.locator(`.tab[data-session="${quiet.id}"]`).click();
  await page.locator(`.tab[data-session="${quiet.id}"].active`).waitFor();
  await page.locator(`.tab[data-session="${first.id}"]`).click();
  await waitFor(async () => (await dotOf(page, quiet.id).getAttribute('title')) === 'Waiting', 5000, 'Waiting after leaving it');
  const acks = (await callsOf(page, 'writeSetting')).filter(([k]) => k === 'sessionAcks').pop();
  assert.ok(acks && JSON.parse(acks[1])[quiet.id], 'the acknowledgement is stored in sessionAcks');

  await page.reload();
  await dotOf(page, quiet.id).waitFor();
  await waitFor(async () => (await dotOf(page, quiet.id).getAttribute('title')) === 'Waiting', 5000, 'Waiting after a reload');
  await page.clock.fastForward('10:05');
  await waitFor(async () => (await dotOf(page, quiet.id).getAttribute('title')) === 'Idle', 10000, 'Idle after ten minutes');

  fs.writeFileSync(trigger, '');
  await waitFor(async () => (await dotOf(page, quiet.id).getAttribute('title')) === 'Needs you', 20000, 'Needs you after new output');
});

test('notifications: one call per new record, none for a seen seq or from before the load; live sessions reported', { timeout: 90000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', shell('builder'));
  await rest(svc, 'POST', `/api/v1/sessions/${s.id}/notify`, { title: 'Early', body: 'before the page' });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, {});
  const polls = async () => (await callsOf(page, 'reportLiveSessions')).length;
  await waitFor(async () => (await polls()) >= 2, 10000, 'two list fetches');
  assert.deepEqual(await callsOf(page, 'notify'), []);
  for (const [count] of await callsOf(page, 'reportLiveSessions')) assert.equal(typeof count, 'number');

  await rest(svc, 'POST', `/api/v1/sessions/${s.id}/notify`, { title: 'Build', body: 'Done', sound: 'Ping' });
  await waitFor(async () => (await callsOf(page, 'notify')).length === 1, 10000, 'the notification');
  assert.deepEqual(await callsOf(page, 'notify'), [[{ sessionId: s.id, title: 'Build', subtitle: 'builder', body: 'Done', sound: 'Ping' }]]);
  const seen = await polls();
  await waitFor(async () => (await polls()) >= seen + 2, 10000, 'two more fetches');
  assert.equal((await callsOf(page, 'notify')).length, 1, 'the same seq gives no second call');

  await rest(svc, 'POST', `/api/v1/sessions/${s.id}/notify`, { title: 'Tests passed', body: '' });
  await waitFor(async () => (await callsOf(page, 'notify')).length === 2, 10000, 'the second notification');
  assert.deepEqual((await callsOf(page, 'notify'))[1], [{ sessionId: s.id, title: 'builder', body: 'Tests passed' }]);
});

test('navigation from hotkeys and menu commands; a group deleted elsewhere returns the filter to All', { timeout: 90000 }, async () => {
  const svc = await startService();
  const g = await rest(svc, 'POST', '/api/v1/groups', { name: 'Ops', color: '#7ada8c', work_dir: '', env_vars: '' });
  const ids = [];
  for (const t of ['one', 'two', 'three']) ids.push((await rest(svc, 'POST', '/api/v1/sessions', shell(t, t === 'three' ? { group_id: g.id } : {}))).id);
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Pair', template: 'split-h', cols: 2, rows: 1, slots: JSON.stringify({ l: ids[0], r: { kind: 'group', id: g.id } }) });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { platform: 'linux' });
  const activeTab = () => page.locator('.tab-bar[aria-label=Sessions] .tab.active').getAttribute('data-session');
  await page.locator(`.tab[data-session="${ids[2]}"]`).waitFor();
  // The list's own order, which the service decides.
  const order = await page.locator('.tab-bar[aria-label=Sessions] .tab').evaluateAll((els) => els.map((e) => e.dataset.session));
  const one = order[0];
  await page.locator(`.tab[data-session="${one}"].active`).waitFor();
  await page.locator(`.term-view[data-session="${one}"] textarea`).focus();
  await page.keyboard.press('Alt+ArrowRight');
  await waitFor(async () => (await activeTab()) === order[1], 5000, 'next session');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.keyboard.press('Alt+ArrowLeft');
  await waitFor(async () => (await activeTab()) === order[2], 5000, 'previous session wraps');
  await page.evaluate(() => window.__fire('onMenuCommand', 'next-session'));
  await waitFor(async () => (await activeTab()) === order[0], 5000, 'next session from the menu');

  // All, each group, No group (two sessions have none), then each layout.
  const current = () => page.evaluate(() => document.querySelector('.group-row.selected')?.dataset.group ?? document.querySelector('.layout-row.selected')?.dataset.layout);
  const seen = [];
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => window.__fire('onMenuCommand', 'next-group'));
    await page.waitForTimeout(100);
    seen.push(await current());
  }
  const general = (await rest(svc, 'GET', '/api/v1/groups')).find((x) => x.name === 'General').id;
  assert.deepEqual(seen.slice(0, 4), [general, g.id, '', l.id]);
  assert.equal(seen[4], '*');

  // In the layout, the next session walks the panes; the next tab, the group pane's own tabs.
  await page.locator(`.tab[data-session="${ids[1]}"]`).click();
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  await page.locator('.pane-head').nth(1).waitFor();
  await waitFor(async () => (await activeTab()) === ids[0], 5000, 'the first pane active');
  await page.evaluate(() => window.__fire('onMenuCommand', 'next-session'));
  await waitFor(async () => (await activeTab()) === ids[2], 5000, 'the group pane next');
  await page.locator('.pane-frame.focused').waitFor();
  // A text field other than a terminal keeps the navigation keys.
  await page.locator('.pane-head[data-slot="l"] .notes-field').focus();
  await page.keyboard.press('Alt+ArrowRight');
  await page.waitForTimeout(200);
  assert.equal(await activeTab(), ids[2]);
  await page.keyboard.press('Escape');

  // Someone else deletes the group the filter shows.
  await page.locator(`.group-row[data-group="${g.id}"]`).click();
  await page.locator(`.group-row.selected[data-group="${g.id}"]`).waitFor();
  await rest(svc, 'DELETE', `/api/v1/groups/${g.id}`);
  await page.locator('.group-row.selected[data-group="*"]').waitFor({ timeout: 10000 });
  await page.locator('.group-row[data-group=""]').waitFor();
  assert.equal(await page.locator('.group-row[data-group=""] .group-count').textContent(), '3');
});

test('without the bridge nothing is notified and the page still works', { timeout: 60000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', shell('plain'));
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.locator(`.tab[data-session="${s.id}"]`).waitFor();
  await rest(svc, 'POST', `/api/v1/sessions/${s.id}/notify`, { title: 'x', body: 'y' });
  await page.waitForTimeout(2500);
  assert.deepEqual(page.consoleLines.filter((x) => x.startsWith('pageerror')), []);
});
