// The terminal view's input layer in a real browser against the real service: what keys send,
// long pastes, the clipboard, search, the context menu and dropped files.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';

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
