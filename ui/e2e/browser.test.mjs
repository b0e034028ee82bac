// Browser sessions in a real browser with a fake desktop shell: the pane instead of a terminal,
// the placement map with its bounds, covering dialogs and resizes, the address field, the
// turned-off notice, agent-opened sessions in the background, and the overlay page.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, waitFor } from './harness.mjs';
import { callsOf, lastCall, openWith, shot } from './fakebridge.mjs';

afterEach(cleanup);

test('a browser session shows its pane, never a terminal, and its placement follows dialogs, resizes and the switch', { timeout: 120000 }, async () => {
  const svc = await startService();
  const browserSession = await rest(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'example.com', title: 'docs' });
  const ctx = await openBrowser();
  const sockets = [];
  ctx.on('page', (p) => p.on('websocket', (ws) => sockets.push(ws.url())));
  const page = await openWith(ctx, svc, { settings: { experimentalBrowserSessions: 'true' } });
  await page.getByRole('tab', { name: 'docs' }).click();
  await page.locator(`.browser-pane[data-session="${browserSession.id}"]`).waitFor();
  await page.locator(`[data-browser-viewport="${browserSession.id}"]`).waitFor();

  const placed = async () => (await lastCall(page, 'syncBrowserPanes'))?.[0] ?? null;
  const bounds = await waitFor(async () => (await placed())?.[browserSession.id]?.bounds, 5000, 'the pane is placed');
  const box = await page.locator(`[data-browser-viewport="${browserSession.id}"]`).boundingBox();
  assert.deepEqual(bounds, { x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width), height: Math.round(box.height) });
  assert.deepEqual((await placed())[browserSession.id].url, 'https://example.com');
  assert.ok((await callsOf(page, 'reapBrowserPanes')).some((c) => c[0].includes(browserSession.id)));
  await shot(page, 'browser-pane-1200x800');

  // A dialog over it takes the native view away; closing brings it back.
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await waitFor(async () => Object.keys((await placed()) ?? { x: 1 }).length === 0, 5000, 'an empty map under the dialog');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await placed())?.[browserSession.id], 5000, 'placed again');

  // A resize moves the bounds.
  await page.setViewportSize({ width: 1024, height: 700 });
  const smaller = await waitFor(async () => {
    const b = (await placed())?.[browserSession.id]?.bounds;
    return b && b.width !== bounds.width ? b : null;
  }, 5000, 'new bounds after the resize');
  assert.ok(smaller.width < bounds.width && smaller.height < bounds.height);
  await shot(page, 'browser-pane-1024x700');

  // The address field: a bare host opens with https, two words search.
  const address = page.getByRole('textbox', { name: 'Address' });
  await address.fill('news.example.org');
  await address.press('Enter');
  await address.fill('two words');
  await address.press('Enter');
  const navs = await callsOf(page, 'navigateBrowserPane');
  assert.deepEqual(navs.slice(-2), [
    [browserSession.id, 'https://news.example.org'],
    [browserSession.id, 'https://www.google.com/search?q=two%20words'],
  ]);
  await page.getByRole('button', { name: 'Back' }).click();
  assert.deepEqual(await lastCall(page, 'commandBrowserPane'), [browserSession.id, 'back']);

  // The shell reports a new URL: the record follows through the REST API.
  await page.evaluate((id) => window.__fire('onBrowserURLChanged', id, 'https://example.com/moved'), browserSession.id);
  await waitFor(async () => (await rest(svc, 'GET', `/api/v1/sessions/${browserSession.id}`)).url === 'https://example.com/moved', 5000, 'the url stored');
  // The field shows the page's address, and focusing it selects all of it for typing over.
  await waitFor(async () => (await address.inputValue()) === 'https://example.com/moved', 5000, 'the moved address shown');
  await address.focus();
  assert.equal(await address.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), 'https://example.com/moved');
  await shot(page, 'browser-address-1024x700');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await shot(page, 'browser-address-1920x1080');
  await page.setViewportSize({ width: 1024, height: 700 });
  await address.blur();
  await page.evaluate((id) => window.__fire('onBrowserTitleChanged', id, 'Example Docs'), browserSession.id);
  // A title the user gave wins over the page's own.
  await page.getByRole('tab', { name: 'docs' }).waitFor();

  // An agent opens a page: it goes to the background.
  const agent = await rest(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'https://agent.example/', title: 'by agent' });
  await waitFor(async () => (await page.getByRole('tab', { name: 'by agent' }).count()) === 1, 5000, 'the new session listed');
  assert.equal((await callsOf(page, 'openBackgroundPane')).length, 0, 'a session made without a parent is not opened in the background');

  // Turning browser sessions off: an empty map and the notice.
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('tab', { name: 'Browser' }).click();
  await shot(page, 'settings-browser-1024x700');
  await dialog.getByRole('tab', { name: 'Experimental' }).click();
  await dialog.getByRole('checkbox', { name: 'Browser sessions' }).uncheck();
  assert.deepEqual(await lastCall(page, 'writeSetting'), ['experimentalBrowserSessions', 'false']);
  assert.equal(await dialog.getByRole('tab', { name: 'Browser' }).count(), 0);
  await page.keyboard.press('Escape');
  await page.getByText('Browser sessions are turned off.').waitFor();
  await page.getByText('Turn them back on under Settings, Experimental, and this session opens again where it was left.').waitFor();
  assert.deepEqual(await placed(), {});
  await shot(page, 'browser-off-1024x700');

  // No terminal WebSocket was ever opened for a browser session.
  assert.ok(!sockets.some((u) => u.includes(browserSession.id)), sockets.join('\n'));
  assert.ok(!sockets.some((u) => u.includes(agent.id)), sockets.join('\n'));
});

test('the service refuses a terminal for a browser session and starts nothing', { timeout: 60000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'https://example.com/' });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, null);
  // The page's own WebSocket, as an older client would open it.
  const got = await page.evaluate(
    (id) =>
      new Promise((resolve, reject) => {
        const msgs = [];
        const ws = new WebSocket(`ws://${location.host}/api/v1/sessions/${id}/ws?last_seq=0`);
        const t = setTimeout(() => reject(new Error('no answer in 10 s')), 10000);
        ws.onmessage = (m) => msgs.push(m.data);
        ws.onclose = (e) => {
          clearTimeout(t);
          resolve({ msgs, code: e.code, reason: e.reason });
        };
      }),
    s.id,
  );
  assert.deepEqual(got, { msgs: ['{"type":"error","data":"a browser session has no terminal"}'], code: 1000, reason: 'session start failed' });
  const after = await rest(svc, 'GET', `/api/v1/sessions/${s.id}`);
  assert.equal(after.pid, 0);
  assert.equal(after.status, 'idle');
});

test('a browser session opened by an agent goes to the background pane of the shell', { timeout: 60000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { settings: { experimentalBrowserSessions: 'true' } });
  await page.getByText('No sessions yet').waitFor();
  await rest(svc, 'PUT', '/api/v1/agent-control', { enabled: true });
  const parent = await rest(svc, 'POST', '/api/v1/sessions', { title: 'agent', command: 'sleep 60', work_dir: '/tmp' });
  await waitFor(async () => (await page.getByRole('tab', { name: 'agent' }).count()) === 1, 5000, 'the agent session listed');
  // The agent's request names its own session; the service records it as the parent.
  const res = await fetch(`${svc.base}/api/v1/sessions`, {
    method: 'POST',
    headers: { 'X-Tolvane-Token': svc.token, 'X-Tolvane-Session': parent.id, 'Content-Type': 'application/json' },
    body: JSON.stringify({ kind: 'browser', url: 'https://agent.example/' }),
    signal: AbortSignal.timeout(15000),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const opened = await res.json();
  assert.match(opened.env_vars, new RegExp(`TOLVANE_PARENT=${parent.id}`));
  await waitFor(async () => (await callsOf(page, 'openBackgroundPane')).length > 0, 5000, 'the background pane');
  assert.deepEqual(await lastCall(page, 'openBackgroundPane'), [opened.id, 'https://agent.example/', opened.group_id]);
});

test('the overlay page alone: its find bar, its downloads panel and its size reports', { timeout: 60000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const downloads = [
    { id: 'd1', filename: 'report.pdf', state: 'completed', received: 1536, total: 1536 },
    { id: 'd2', filename: 'image.iso', state: 'progressing', received: 3 * 1048576, total: 10 * 1048576 },
  ];
  const page = await openWith(ctx, svc, { downloads }, '#tvoverlay=b%2D1');
  await page.locator('html.is-overlay').waitFor({ state: 'attached' });
  await page.locator('.overlay[data-session="b-1"]').waitFor({ state: 'attached' });
  assert.equal(await page.locator('.workspace').count(), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');

  await page.evaluate(() => window.__fire('onOverlayOpenFind'));
  const field = page.getByRole('textbox', { name: 'Find in page' });
  await field.waitFor();
  await waitFor(() => field.evaluate((el) => el === document.activeElement), 5000, 'the field focused');
  assert.deepEqual(await lastCall(page, 'focusOverlayView'), ['b-1']);
  const report = await waitFor(async () => {
    const r = await lastCall(page, 'reportOverlayLayout');
    return r && r[3] === true ? r : null;
  }, 5000, 'a layout report with the card');
  assert.equal(report[0], 'b-1');
  assert.ok(report[1] > 100 && report[2] > 20, JSON.stringify(report));

  await page.keyboard.type('needle');
  assert.deepEqual(await lastCall(page, 'findInBrowserPane'), ['b-1', 'needle', true, false]);
  await page.evaluate(() => window.__fire('onBrowserFound', 'b-1', 2, 5));
  await page.getByText('2/5').waitFor();
  await page.keyboard.press('Enter');
  assert.deepEqual(await lastCall(page, 'findInBrowserPane'), ['b-1', 'needle', true, true]);
  await page.keyboard.press('Shift+Enter');
  assert.deepEqual(await lastCall(page, 'findInBrowserPane'), ['b-1', 'needle', false, true]);

  await page.evaluate(() => window.__fire('onOverlayOpenDownloads'));
  const panel = page.getByRole('region', { name: 'Downloads' });
  await panel.getByText('report.pdf').waitFor();
  await panel.getByText('2 KB').waitFor();
  await panel.getByText('3.0 MB of 10.0 MB').waitFor();
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, 'overlay-1024x700');
  await panel.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await lastCall(page, 'cancelDownload'), ['d2']);
  await panel.getByRole('button', { name: 'Show' }).click();
  assert.deepEqual(await lastCall(page, 'revealDownload'), ['d1']);
  await panel.getByRole('button', { name: 'Clear finished' }).click();
  assert.equal((await callsOf(page, 'clearDownloads')).length, 1);
  await page.evaluate(() => window.__fire('onDownloadsChanged', []));
  await panel.getByText('Nothing downloaded yet.').waitFor();

  await page.evaluate(() => window.__fire('onOverlayClose'));
  await waitFor(async () => {
    const r = await lastCall(page, 'reportOverlayLayout');
    return r && r[3] === false;
  }, 5000, 'a report without a card');
  assert.equal(await field.count(), 0);
});
