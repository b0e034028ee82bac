// The desktop shell's members at their call sites: notifications, first-run cards, sites that
// refuse to sign in, and pages the shell asks to open in a new tab.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, tempDir, waitFor } from './harness.mjs';
import { callsOf, lastCall, openWith, shot } from './fakebridge.mjs';
import { waitFor as pollEvery } from '../../e2e/lib/service.mjs';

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

  // The menu's find and a new download reach the browser session in front.
  await page.evaluate(() => window.__fire('onMenuCommand', 'find'));
  assert.deepEqual(await lastCall(page, 'openBrowserFind'), [s.id]);
  await page.evaluate(() => window.__fire('onDownloadsChanged', [{ id: 'd9', filename: 'a.zip', state: 'progressing', received: 1, total: 10 }]));
  await waitFor(async () => (await lastCall(page, 'openBrowserDownloads'))?.[0] === s.id, 5000, 'the downloads view opened');

  await page.evaluate((id) => window.__fire('onBrowserSearchRequested', id, 'tolvane docs'), s.id);
  const made = await waitFor(async () => (await rest(svc, 'GET', '/api/v1/sessions')).find((x) => x.id !== s.id), 10000, 'the new tab');
  assert.equal(made.kind, 'browser');
  assert.equal(made.group_id, groups[0].id);
  assert.equal(made.url, 'https://duckduckgo.com/?q=tolvane%20docs');
  await page.locator(`.tab.active[data-session="${made.id}"]`).waitFor();
});

test('the scrolling hotkeys move the terminal view, also when changed, and never reach the shell', { timeout: 60000 }, async () => {
  const svc = await startService();
  await rest(svc, 'POST', '/api/v1/sessions', { title: 'long', command: 'bash --norc', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { platform: 'linux', settings: { hotkeys: '{"scroll-page-up":"Ctrl+Shift+U"}' } });
  await page.getByRole('tab', { name: 'long' }).click();
  await page.locator('.term-view[data-connection=live]').waitFor();
  await page.locator('.term-box').click();
  await page.keyboard.type('for i in $(seq 1 300); do echo line-$i; done; echo END-$((6*7))\n');
  const pos = () => page.evaluate(() => {
    const b = document.querySelector('.term-box').tolvaneView.term.buffer.active;
    return { top: b.viewportY, base: b.baseY };
  });
  await waitFor(async () => (await page.evaluate(() => document.querySelector('.term-box').tolvaneView.bufferText())).includes('END-42'), 10000, 'the output');
  assert.equal((await pos()).top, (await pos()).base);
  await page.keyboard.press('Control+Shift+U');
  await waitFor(async () => {
    const p = await pos();
    return p.top < p.base;
  }, 5000, 'scrolled up a page');
  await page.keyboard.press('Control+Shift+ArrowDown');
  await waitFor(async () => {
    const p = await pos();
    return p.top === p.base;
  }, 5000, 'back at the bottom');
  // Nothing of the hotkeys was typed: the prompt line holds no stray characters.
  const text = await page.evaluate(() => document.querySelector('.term-box').tolvaneView.bufferText());
  assert.doesNotMatch(text.trimEnd().split('\n').at(-1), /[A-Za-z]$/);
});

test('leaving a quiet session acknowledges it in the stored settings, and a reload reads it back', { timeout: 90000 }, async () => {
  const svc = await startService();
  await rest(svc, 'POST', '/api/v1/sessions', { title: 'first', command: 'bash --norc', work_dir: tempDir() });
  const a = await rest(svc, 'POST', '/api/v1/sessions', { title: 'second', command: 'bash --norc', work_dir: tempDir() });
  await waitFor(async () => (await rest(svc, 'GET', `/api/v1/sessions/${a.id}`)).status !== 'working', 30000, 'the first session quiet');
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, {});
  // The second session is looked at and left; after the reload the first is in front.
  await page.getByRole('tab', { name: 'second' }).click();
  await page.locator(`.term-view[data-session="${a.id}"][data-connection=live]`).waitFor();
  // The view's attach may make the shell redraw its prompt: leave only once that output is old
  // news in the page's own list (it polls every 2 s).
  let seen = '';
  await pollEvery(async () => {
    const now = (await rest(svc, 'GET', `/api/v1/sessions/${a.id}`)).last_output;
    const stable = now === seen;
    seen = now;
    return stable;
  }, 20000, 'the second session quiet', 1500);
  await new Promise((r) => setTimeout(r, 2500));
  await page.getByRole('tab', { name: 'first' }).click();
  const stored = await waitFor(async () => {
    const w = (await callsOf(page, 'writeSetting')).filter((c) => c[0] === 'sessionAcks').at(-1);
    return w && JSON.parse(w[1])[a.id] ? JSON.parse(w[1])[a.id] : null;
  }, 5000, 'the acknowledgement written');
  assert.ok(stored.leftAt > 0 && Number.isFinite(stored.forOutput), JSON.stringify(stored));
  await page.reload();
  await page.locator('.tab.active', { hasText: 'first' }).waitFor();
  const label = await page.locator(`.tab[data-session="${a.id}"] .status-dot`).getAttribute('title');
  assert.equal(label, 'Waiting');
});
