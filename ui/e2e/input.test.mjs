// The terminal view's input layer in a real browser against the real service: what keys send,
// long pastes, the clipboard, search, the context menu and dropped files.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, viewText, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function liveSession(page, svc, title = 'input') {
  const dir = tempDir();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title, command: '', work_dir: dir });
  await waitFor(async () => (await viewInfo(page, s.id))?.role === 'primary', 20000, 'the view to be live and primary');
  return { id: s.id, dir };
}

function textarea(page, id) {
  return page.locator(`.term-view[data-session="${id}"] .xterm-helper-textarea`);
}

async function typeLine(page, id, line) {
  await textarea(page, id).focus();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// The shell switches bracketed paste off when it runs a command, in its output; a paste the view
// makes before it has written that output would still carry the paste markers.
async function waitForPlainPaste(page, id) {
  await waitFor(
    () => page.evaluate((sid) => document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term.modes.bracketedPasteMode === false, id),
    15000,
    'the view to leave bracketed paste mode',
  );
}

test('a 200 KiB paste reaches the program byte for byte, in one connection', { timeout: 120000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const { id, dir } = await liveSession(page, svc);
  const file = path.join(dir, 'pasted.txt');
  // Lines stay well under the line discipline's 4 KiB line limit; characters of every UTF-8 length.
  const lines = [];
  let size = 0;
  for (let i = 0; size < 200 * 1024; i++) {
    const line = `${i} héllo wörld € 😀 ${'abcdefghij'.repeat(i % 9)}`;
    lines.push(line);
    size += Buffer.byteLength(line) + 1;
  }
  const expected = Buffer.from(lines.join('\n') + '\n');
  await typeLine(page, id, `cat > ${file}`);
  // The shell opens the file after handing the terminal back to ordinary line mode.
  await waitFor(() => fs.existsSync(file), 15000, 'cat to start');
  await waitForPlainPaste(page, id);
  const before = await page.evaluate((sid) => document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.generation, id);
  await page.evaluate(
    ([sid, text]) => document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.paste(text),
    [id, lines.join('\n') + '\n'],
  );
  await waitFor(() => fs.statSync(file).size >= expected.length, 60000, `the whole paste in the file (${expected.length} bytes)`);
  assert.equal(sha(fs.readFileSync(file)), sha(expected));
  const after = await page.evaluate((sid) => document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.generation, id);
  assert.equal(after, before, 'the view never had to reconnect');
});

/** The bytes the program read, from a file the session wrote them to. */
async function bytesRead(file, n) {
  await waitFor(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim().split(/\s+/).length >= n, 15000, `${n} bytes read by the program`);
  return Buffer.from(fs.readFileSync(file, 'utf8').trim().split(/\s+/).map((h) => parseInt(h, 16)));
}

test('typed keys reach the program as the key table says, in both cursor modes', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const { id, dir } = await liveSession(page, svc);
  const keys = [
    ['a', 'a'],
    ['Control+a', '\x01'],
    ['Control+[', '\x1b'],
    ['Backspace', '\x7f'],
    ['Tab', '\t'],
    ['Shift+Tab', '\x1b[Z'],
    ['ArrowUp', '\x1b[A'],
    ['ArrowLeft', '\x1b[D'],
    ['Delete', '\x1b[3~'],
    ['Home', '\x1b[H'],
    ['End', '\x1b[F'],
    ['PageUp', '\x1b[5~'],
    ['Escape', '\x1b'],
    ['Enter', '\r'],
  ];
  const appKeys = [
    ['ArrowUp', '\x1bOA'],
    ['ArrowRight', '\x1bOC'],
    ['Home', '\x1bOH'],
    ['Control+e', '\x05'],
  ];
  for (const [mode, table, setup] of [
    ['normal', keys, ''],
    ['application', appKeys, "printf '\\033[?1h'; "],
  ]) {
    const expected = Buffer.from(table.map(([, b]) => b).join(''), 'latin1');
    const out = path.join(dir, `${mode}.hex`);
    const ready = `ready-${mode}`;
    await typeLine(
      page,
      id,
      `${setup}stty raw -echo; echo ${ready.slice(0, 3)}""${ready.slice(3)}; head -c ${expected.length} | od -An -v -tx1 > ${out}; stty sane; printf '\\033[?1l'`,
    );
    await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === ready), 15000, `the terminal to be raw (${mode})`);
    for (const [key] of table) await page.keyboard.press(key);
    assert.deepEqual([...(await bytesRead(out, expected.length))], [...expected], `bytes in ${mode} cursor mode`);
  }
});

test('Ctrl+C interrupts a running program', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const { id } = await liveSession(page, svc);
  await typeLine(page, id, 'echo sle""eping; sleep 60; echo slept-""through');
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'sleeping'), 15000, 'sleep to start');
  await page.keyboard.press('Control+c');
  await typeLine(page, id, 'echo aw""ake');
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'awake'), 10000, 'the prompt back long before the sleep ends');
  assert.equal((await viewText(page, id)).includes('slept-through'), false);
});

test('search finds text in the scrollback and counts the matches; the follow button brings the view back', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  const { id } = await liveSession(page, svc);
  await typeLine(page, id, `seq -f "nee""dle %g" 1 40; seq 1 300; echo print""ed`);
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'printed'), 15000, 'the output');
  const view = page.locator(`.term-view[data-session="${id}"]`);
  await page.keyboard.press('Control+f');
  const field = view.getByPlaceholder('Find');
  await field.waitFor();
  assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the field has the focus');
  await field.fill('needle');
  const count = view.locator('.term-search-count');
  await waitFor(async () => /^\d+\/40$/.test(await count.textContent()), 5000, 'the match count');
  const first = await count.textContent();
  await field.press('Enter');
  await waitFor(async () => (await count.textContent()) !== first, 5000, 'the next match');
  const scrolled = await page.evaluate((sid) => {
    const b = document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term.buffer.active;
    return b.viewportY < b.baseY;
  }, id);
  assert.ok(scrolled, 'the match in the scrollback is scrolled into view');
  await field.fill('needle 7');
  await waitFor(async () => /\/1$/.test(await count.textContent()), 5000, 'one match');
  await field.fill('no such text');
  await waitFor(async () => (await count.textContent()) === '0/0', 5000, 'no match');
  await field.press('Escape');
  await field.waitFor({ state: 'detached' });

  // Scrolled back, the follow button says how much is below and takes the view down.
  const follow = view.locator('.term-follow');
  await follow.waitFor();
  assert.match(await follow.textContent(), /^↓ \d+ new lines$/);
  await follow.click();
  await follow.waitFor({ state: 'detached' });
});

test('the context menu copies exactly or clean, and pastes, through the browser clipboard', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.base });
  const page = await openPage(ctx, svc);
  const { id } = await liveSession(page, svc);
  await typeLine(page, id, `printf '│   $ ls -la   │\\n│   - an item  │\\n'; echo box""-done`);
  await waitForView(page, id, (t) => t.includes('\nbox-done'), 15000, 'the box');
  const select = () =>
    page.evaluate((sid) => {
      const term = document.querySelector(`.term-view[data-session="${sid}"] .term-box`).tolvaneView.term;
      const b = term.buffer.active;
      for (let i = 0; i < b.length; i++) {
        if (b.getLine(i).translateToString(true).startsWith('│   $ ls')) {
          term.selectLines(i, i + 1);
          return true;
        }
      }
      return false;
    }, id);
  const box = page.locator(`.term-view[data-session="${id}"] .term-box`);
  const menuItem = (name) => page.getByRole('menuitem', { name, exact: true });

  assert.ok(await select());
  await box.click({ button: 'right', position: { x: 100, y: 100 } });
  await page.getByRole('menu').waitFor();
  for (const name of ['Copy', 'Copy Clean', 'Paste', 'Copy to snippet']) assert.equal(await menuItem(name).count(), 1, name);
  await menuItem('Copy Clean').click();
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'ls -la\n- an item', 5000, 'the clean text in the clipboard');

  assert.ok(await select());
  await box.click({ button: 'right', position: { x: 100, y: 100 } });
  await menuItem('Copy').click();
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === '│   $ ls -la   │\n│   - an item  │', 5000, 'the exact text in the clipboard');

  // The copy hotkey with a selection copies; the paste hotkey and the menu's Paste paste.
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted""-by-key'));
  await textarea(page, id).focus();
  await page.keyboard.press('Control+v');
  await waitForView(page, id, (t) => t.includes('echo pasted""-by-key'), 10000, 'the pasted text on the command line');
  await page.keyboard.press('Enter');
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'pasted-by-key'), 10000, 'the pasted command to run');
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted""-by-menu'));
  await box.click({ button: 'right', position: { x: 100, y: 100 } });
  await menuItem('Paste').click();
  await waitForView(page, id, (t) => t.includes('echo pasted""-by-menu'), 10000, 'the pasted text on the command line');
  await page.keyboard.press('Enter');
  await waitForView(page, id, (t) => t.split('\n').some((l) => l.trimEnd() === 'pasted-by-menu'), 10000, 'the menu paste to run');
  const text = await viewText(page, id);
  assert.equal(text.split('\n').filter((l) => l.trimEnd() === 'pasted-by-key').length, 1, 'the key pasted once');
});

test('without clipboard permission the view says so plainly', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  await ctx.clearPermissions();
  const page = await openPage(ctx, svc);
  const { id } = await liveSession(page, svc);
  await textarea(page, id).focus();
  await page.keyboard.press('Control+v');
  await page.locator(`.term-view[data-session="${id}"] .term-toast`).getByText('The browser did not allow access to the clipboard').waitFor();
});

test('a dropped file pastes its quoted path, and drops never replace the page', { timeout: 90000 }, async () => {
  const { openWith, callsOf } = await import('./fakebridge.mjs');
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { platform: 'darwin', dropDir: '/Users/ada/My Files' });
  const { id, dir } = await liveSession(page, svc);
  const out = path.join(dir, 'dropped.txt');
  await typeLine(page, id, `cat > ${out}`);
  await waitFor(() => fs.existsSync(out), 15000, 'cat to start');
  await waitForPlainPaste(page, id);
  const prevented = await page.evaluate((sid) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'report 1.txt', { type: 'text/plain' }));
    const view = document.querySelector(`.term-view[data-session="${sid}"]`);
    const onView = !view.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const elsewhere = new DataTransfer();
    elsewhere.items.add(new File(['y'], 'other.txt'));
    const onPage = !document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: elsewhere, bubbles: true, cancelable: true }));
    return { onView, onPage };
  }, id);
  assert.deepEqual(prevented, { onView: true, onPage: true });
  await waitForView(page, id, (t) => t.includes('/Users/ada/My\\ Files/report\\ 1.txt'), 10000, 'the path echoed');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+d');
  await waitFor(() => fs.readFileSync(out, 'utf8').endsWith('\n'), 10000, 'the dropped path in the file');
  assert.equal(fs.readFileSync(out, 'utf8'), '/Users/ada/My\\ Files/report\\ 1.txt \n');
  assert.deepEqual(await callsOf(page, 'resolveDropPaths'), [[['report 1.txt']]]);
});
