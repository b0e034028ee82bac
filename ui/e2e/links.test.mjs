// Links in terminal output with a fake desktop shell: web addresses and existing file paths
// open through the shell only with the platform's modifier; the context menu copies and reveals.
// Also the screenshots of the search bar and the context menu.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';
import { callsOf, openWith, shot } from './fakebridge.mjs';

afterEach(cleanup);

/** Page coordinates of the middle of `text` where it is shown in the terminal's viewport. */
function locate(page, id, text) {
  return page.evaluate(
    ([sid, needle]) => {
      const term = document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term;
      const screen = document.querySelector(`.term-view[data-session="${sid}"] .xterm-screen`).getBoundingClientRect();
      const b = term.buffer.active;
      for (let r = 0; r < term.rows; r++) {
        const line = b.getLine(b.viewportY + r).translateToString(true);
        const at = line.indexOf(needle);
        if (at >= 0 && !line.includes('printf')) {
          const w = screen.width / term.cols;
          const h = screen.height / term.rows;
          return { x: screen.left + (at + needle.length / 2) * w, y: screen.top + (r + 0.5) * h };
        }
      }
      return null;
    },
    [id, text],
  );
}

async function setup(options) {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, options);
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'links', command: '', work_dir: tempDir() });
  await waitFor(async () => (await viewInfo(page, s.id))?.role === 'primary', 20000, 'live');
  await page.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(`printf 'see /srv/proj/main.c:12:3, /srv/none.txt and https://example.com/docs now\\n'\n`);
  await waitForView(page, s.id, (t) => t.includes('\nsee /srv/proj/main.c'), 15000, 'the printed links');
  return { svc, ctx, page, id: s.id };
}

test('file paths that exist and web addresses open through the shell with Ctrl held', { timeout: 90000 }, async () => {
  const { page, id } = await setup({ platform: 'linux', existingPaths: ['/srv/proj/main.c'] });
  const file = await locate(page, id, '/srv/proj/main.c');
  const none = await locate(page, id, '/srv/none.txt');
  const web = await locate(page, id, 'https://example.com/docs');

  // Hovering asks the shell about the candidates once (the answers are cached).
  await page.mouse.move(file.x, file.y);
  await waitFor(async () => (await callsOf(page, 'resolvePaths')).length > 0, 5000, 'the path check');
  const asked = (await callsOf(page, 'resolvePaths')).flatMap(([paths]) => paths);
  assert.ok(asked.includes('/srv/proj/main.c') && asked.includes('/srv/none.txt'), `asked about ${asked}`);
  assert.ok(!asked.some((p) => p.includes(':12')), 'the line and column are cut off');

  // A plain click opens nothing; with Ctrl it opens.
  await page.mouse.click(file.x, file.y);
  await page.mouse.click(web.x, web.y);
  assert.deepEqual(await callsOf(page, 'openPath'), []);
  assert.deepEqual(await callsOf(page, 'openExternal'), []);
  await page.keyboard.down('Control');
  await waitFor(() => page.evaluate(() => document.documentElement.classList.contains('link-modifier-held')), 2000, 'the modifier class');
  await page.mouse.move(file.x + 1, file.y);
  await page.mouse.click(file.x, file.y);
  await page.mouse.move(web.x + 1, web.y);
  await page.mouse.click(web.x, web.y);
  await page.mouse.move(none.x, none.y);
  await page.mouse.click(none.x, none.y);
  await page.keyboard.up('Control');
  await waitFor(async () => (await callsOf(page, 'openExternal')).length === 1, 5000, 'the web link to open');
  assert.deepEqual(await callsOf(page, 'openPath'), [['/srv/proj/main.c']]);
  assert.deepEqual(await callsOf(page, 'openExternal'), [['https://example.com/docs']]);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('link-modifier-held')), false);

  // The context menu over a file link copies it and reveals it in its folder.
  await page.mouse.move(file.x, file.y);
  await page.mouse.click(file.x, file.y, { button: 'right' });
  await page.getByRole('menu').waitFor();
  await page.getByRole('menuitem', { name: 'Open Containing Folder' }).click();
  assert.deepEqual(await callsOf(page, 'revealPath'), [['/srv/proj/main.c']]);
  await page.mouse.move(web.x, web.y);
  await page.mouse.click(web.x, web.y, { button: 'right' });
  assert.equal(await page.getByRole('menuitem', { name: 'Open Containing Folder' }).count(), 0, 'no reveal for a web link');
  await page.getByRole('menuitem', { name: 'Copy Link' }).click();
  assert.deepEqual(await callsOf(page, 'writeClipboard'), [['https://example.com/docs']]);
});

test('on macOS links open with Command, the menu says Finder, and links can be turned off', { timeout: 90000 }, async () => {
  const { page, id } = await setup({ platform: 'darwin', existingPaths: ['/srv/proj/main.c'] });
  const file = await locate(page, id, '/srv/proj/main.c');
  await page.mouse.move(file.x, file.y);
  await waitFor(async () => (await callsOf(page, 'resolvePaths')).length > 0, 5000, 'the path check');
  await page.keyboard.down('Control');
  await page.mouse.click(file.x, file.y);
  await page.keyboard.up('Control');
  await page.keyboard.down('Meta');
  await page.mouse.click(file.x, file.y);
  await page.keyboard.up('Meta');
  assert.deepEqual(await callsOf(page, 'openPath'), [['/srv/proj/main.c']], 'only Command opens on macOS');
  await page.mouse.click(file.x, file.y, { button: 'right' });
  await page.getByRole('menuitem', { name: 'Reveal in Finder' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });

  // Turned off in the settings, nothing in the output is a link any more.
  await page.evaluate(() => window.tolvane.writeSetting('terminalLinksEnabled', 'false'));
  await page.reload();
  await waitFor(async () => (await viewInfo(page, id))?.role === 'primary', 20000, 'live again');
  await waitForView(page, id, (t) => t.includes('\nsee /srv/proj/main.c'), 15000, 'the history');
  const before = (await callsOf(page, 'resolvePaths')).length;
  const again = await locate(page, id, '/srv/proj/main.c');
  await page.mouse.move(again.x, again.y);
  await page.keyboard.down('Meta');
  await page.mouse.click(again.x, again.y);
  await page.keyboard.up('Meta');
  const web = await locate(page, id, 'https://example.com/docs');
  await page.keyboard.down('Meta');
  await page.mouse.click(web.x, web.y);
  await page.keyboard.up('Meta');
  assert.equal((await callsOf(page, 'resolvePaths')).length, before);
  assert.deepEqual(await callsOf(page, 'openPath'), []);
  assert.deepEqual(await callsOf(page, 'openExternal'), []);
});

test('with the shell, the copy and paste keys use its clipboard', { timeout: 90000 }, async () => {
  const { page, id } = await setup({ platform: 'linux', clipboard: 'echo from-the-""shell' });
  await page.evaluate((sid) => {
    const term = document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term;
    const b = term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).startsWith('see /srv')) return term.selectLines(i, i);
  }, id);
  await page.keyboard.press('Control+c');
  assert.deepEqual(await callsOf(page, 'writeClipboard'), [['see /srv/proj/main.c:12:3, /srv/none.txt and https://example.com/docs now']]);
  assert.equal(await page.evaluate((sid) => document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term.hasSelection(), id), false, 'the copy clears the selection');
  await page.keyboard.press('Control+v');
  await waitForView(page, id, (t) => t.includes('echo from-the-""shell'), 10000, 'the shell clipboard pasted');
  await page.keyboard.press('Enter');
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'from-the-shell'), 10000, 'the pasted command to run');
  assert.equal((await callsOf(page, 'readClipboard')).length, 1);
});

test('screenshots: the search bar and the context menu at two window sizes', { timeout: 90000 }, async () => {
  const { page, id } = await setup({ platform: 'linux', existingPaths: ['/srv/proj/main.c'] });
  for (const [w, h] of [
    [1024, 700],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.locator(`.term-view[data-session="${id}"] .xterm-helper-textarea`).focus();
    await page.keyboard.press('Control+f');
    const field = page.getByPlaceholder('Find');
    await field.fill('srv');
    await waitFor(async () => /^\d+\/\d+$/.test(await page.locator('.term-search-count').textContent()), 5000, 'a count');
    await shot(page, `terminal-search-${w}x${h}`);
    const box = await page.locator('.term-search').boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= w && box.y + box.height <= h, 'the search bar is inside the window');
    await field.press('Escape');
    const file = await locate(page, id, '/srv/proj/main.c');
    await page.mouse.move(file.x, file.y);
    await waitFor(async () => (await callsOf(page, 'resolvePaths')).length > 0, 5000, 'the path check');
    await page.mouse.click(file.x, file.y, { button: 'right' });
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('ArrowDown');
    await shot(page, `terminal-menu-${w}x${h}`);
    const menu = await page.getByRole('menu').boundingBox();
    assert.ok(menu.x + menu.width <= w && menu.y + menu.height <= h, 'the menu is inside the window');
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
  }
});
