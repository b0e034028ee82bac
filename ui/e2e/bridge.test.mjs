// The desktop shell's members at their call sites: notifications, first-run cards, sites that
// refuse to sign in, and pages the shell asks to open in a new tab.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, tempDir, waitFor } from './harness.mjs';
import { callsOf, lastCall, openWith, shot } from './fakebridge.mjs';

afterEach(cleanup);

test('a notification raised on a session reaches the shell once, with its object', { timeout: 60000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'builder', command: 'bash --norc', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { settings: { notificationSound: 'Glass' }, platform: 'darwin' });
  await page.getByRole('tab', { name: 'builder' }).waitFor();
  await waitFor(async () => (await callsOf(page, 'reportLiveSessions')).length > 0, 5000, 'the first list');
  await rest(svc, 'POST', `/api/v1/sessions/${s.id}/notify`, { title: 'Build', body: 'finished' });
  const n = await waitFor(async () => (await lastCall(page, 'notify'))?.[0], 10000, 'the notification');
  assert.deepEqual(n, { sessionId: s.id, title: 'Build', subtitle: 'builder', body: 'finished', sound: 'Glass' });
  await new Promise((r) => setTimeout(r, 2500)); // one more poll: the same notification is not sent again
  assert.equal((await callsOf(page, 'notify')).length, 1);

  // Clicking it in the shell brings the session forward.
  await page.evaluate((id) => window.__fire('onFocusSession', id), s.id);
  await page.locator(`.tab.active[data-session="${s.id}"]`).waitFor();
});

test('first run: the cards, then the workspace once the shell is told', { timeout: 60000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { firstRun: true, platform: 'darwin' });
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.getByRole('heading', { name: 'Welcome to Tolvane' }).waitFor();
  await shot(page, 'first-run-1024x700');
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('heading', { name: 'About the permission prompts' }).waitFor();
  assert.equal((await callsOf(page, 'completeFirstRun')).length, 0);
  await page.getByRole('button', { name: 'Get started' }).click();
  await page.getByText('No sessions yet').waitFor();
  assert.equal((await callsOf(page, 'completeFirstRun')).length, 1);
});

test('a site that refuses to sign in shows why and opens in the browser; links open in new browser sessions of the same group', { timeout: 60000 }, async () => {
  const svc = await startService();
  const groups = await rest(svc, 'GET', '/api/v1/groups');
  const s = await rest(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'https://accounts.example/', title: 'sign-in', group_id: groups[0].id });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, {
    settings: { experimentalBrowserSessions: 'true', browserSearchEngine: 'duckduckgo' },
    paneState: { url: 'https://accounts.example/', canGoBack: false, canGoForward: false, loading: true, refusedBySite: true },
  });
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.getByRole('tab', { name: 'sign-in' }).click();
  await page.getByText('This site will not sign you in inside another app. That is its rule, not a fault here.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 1, 'a loading page offers Stop instead of Reload');
  await shot(page, 'browser-refused-1024x700');
  await page.getByRole('button', { name: 'Open in your browser' }).click();
  assert.deepEqual(await lastCall(page, 'openBrowserPaneExternally'), [s.id]);
  // The refused page is not covered by a native view.
  assert.deepEqual((await lastCall(page, 'syncBrowserPanes'))?.[0], {});

  await page.evaluate((id) => window.__fire('onBrowserSearchRequested', id, 'tolvane docs'), s.id);
  const made = await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).find((x) => x.id !== s.id), 10000, 'the new tab');
  assert.equal(made.kind, 'browser');
  assert.equal(made.group_id, groups[0].id);
  assert.equal(made.url, 'https://duckduckgo.com/?q=tolvane%20docs');
  await page.locator(`.tab.active[data-session="${made.id}"]`).waitFor();
});
