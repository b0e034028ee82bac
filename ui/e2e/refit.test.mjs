// Refitting a view that is scrolled back keeps the same logical line at the top, even though
// lines rewrap at the new width.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

test('a view scrolled back keeps its top line through a resize', { timeout: 90000 }, async () => {
  const svc = await startService();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'wide', command: '', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(page, s.id))?.role === 'primary', 15000, 'live');
  await page.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  await page.keyboard.type(`for i in $(seq 1 300); do printf 'L%d %0230d\\n' $i 0; done; echo wrapped-""done\n`);
  await waitForView(page, s.id, (t) => t.includes('\nwrapped-done'), 20000, 'the long lines');
  await waitFor(async () => (await viewInfo(page, s.id))?.settled, 10000, 'settled');

  const topLine = () =>
    page.evaluate((id) => {
      const term = document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.term;
      const b = term.buffer.active;
      let row = b.viewportY;
      while (row > 0 && b.getLine(row).isWrapped) row--;
      return { start: b.getLine(row).translateToString(true).split(' ')[0], exact: row === b.viewportY, cols: term.cols, back: b.viewportY < b.baseY };
    }, s.id);
  await page.evaluate((id) => {
    const term = document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.term;
    const b = term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).startsWith('L120 ')) return term.scrollToLine(i);
  }, s.id);
  const before = await topLine();
  assert.deepEqual({ start: before.start, exact: before.exact, back: before.back }, { start: 'L120', exact: true, back: true });

  for (const width of [700, 1100]) {
    const cols = (await topLine()).cols;
    await page.setViewportSize({ width, height: 800 });
    await waitFor(async () => (await topLine()).cols !== cols, 10000, `a refit at ${width} px`);
    await waitFor(async () => (await viewInfo(page, s.id))?.settled, 5000, 'settled');
    const after = await topLine();
    assert.deepEqual({ start: after.start, exact: after.exact, back: after.back }, { start: 'L120', exact: true, back: true }, `at ${width} px`);
  }
});
