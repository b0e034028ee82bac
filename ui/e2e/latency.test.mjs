// A layout of four panes, three of them flooding output: a keystroke in the fourth still echoes on
// screen quickly. Both ends of each measurement are taken in the page: the key event, and the
// first frame on which the echoed character is in the terminal's buffer.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, waitForView } from './harness.mjs';

afterEach(cleanup);

const flood = (n) => `sh -c 'i=0; while :; do i=$((i+1)); echo "pane ${n} line $i ................................................"; done'`;

test('four flooding panes: every keystroke echoes, timed against the floods off screen', { timeout: 180000 }, async () => {
  const svc = await startService();
  const typed = await rest(svc, 'POST', '/api/v1/sessions', { title: 'typing', command: 'cat', work_dir: tempDir() });
  const floods = [];
  for (let n = 1; n <= 3; n++) floods.push(await rest(svc, 'POST', '/api/v1/sessions', { title: `flood ${n}`, command: flood(n), work_dir: tempDir() }));
  const slots = { tl: typed.id, tr: floods[0].id, bl: floods[1].id, br: floods[2].id };
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Flood', template: 'grid-4', cols: 2, rows: 2, slots: JSON.stringify(slots) });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);

  // Each key press is stamped on its way in; the echo is looked for on every animation frame.
  await page.evaluate(() => {
    window.__echo = [];
    window.addEventListener(
      'keydown',
      (e) => {
        if (e.key.length !== 1 || !window.__typing) return;
        const term = document.querySelector(`.term-view[data-session="${window.__typing}"] .term-box`).tolvaneView.term;
        const start = performance.now();
        const want = e.key;
        const look = () => {
          const b = term.buffer.active;
          const line = b.getLine(b.cursorY + b.viewportY)?.translateToString(true) ?? '';
          if (line.endsWith(want)) window.__echo.push(performance.now() - start);
          else if (performance.now() - start < 10000) requestAnimationFrame(look);
          else window.__echo.push(Infinity);
        };
        requestAnimationFrame(look);
      },
      true,
    );
  });

  async function measure() {
    await page.locator(`.term-view[data-session="${typed.id}"] .term-box`).click();
    await page.evaluate((id) => {
      window.__typing = id;
      window.__echo = [];
    }, typed.id);
    for (const k of 'abcdefghijklmnopqrstuvwxyz') {
      const before = await page.evaluate(() => window.__echo.length);
      await page.keyboard.press(k);
      await page.waitForFunction((n) => window.__echo.length > n, before, { timeout: 15000 });
      await page.waitForTimeout(50);
    }
    await page.keyboard.press('Enter');
    const times = (await page.evaluate(() => window.__echo)).sort((a, b) => a - b);
    assert.ok(Number.isFinite(times[times.length - 1]), 'every key echoed');
    return { median: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)], max: times[times.length - 1] };
  }
  const fmt = (m) => `median ${m.median.toFixed(1)} ms, p90 ${m.p90.toFixed(1)} ms, max ${m.max.toFixed(1)} ms`;

  // Baseline: the same floods running, but only the typing session on screen.
  await page.locator(`.tab[data-session="${typed.id}"]`).click();
  const alone = await measure();
  // Then the four panes, three of them drawing their floods.
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  for (const f of floods) await waitForView(page, f.id, (t) => /line \d+/.test(t), 20000, 'the flood on screen');
  const grid = await measure();
  console.log(`echo latency, floods off screen: ${fmt(alone)}`);
  console.log(`echo latency, three flooding panes on screen: ${fmt(grid)} (${(grid.median / alone.median).toFixed(1)}x the baseline)`);
  // The figure is printed, not asserted: it depends on how loaded the machine is. A page that
  // stalls fails above, when a key does not echo within 10 s. TOLVANE_ECHO_MEDIAN_MS sets a bound
  // for runs on a quiet machine.
  if (process.env.TOLVANE_ECHO_MEDIAN_MS)
    assert.ok(grid.median <= Number(process.env.TOLVANE_ECHO_MEDIAN_MS), `median echo ${grid.median.toFixed(1)} ms`);
  // The floods kept printing all along.
  for (const f of floods) {
    const s = (await rest(svc, 'GET', '/api/v1/sessions')).find((x) => x.id === f.id);
    assert.equal(s.status, 'working');
  }
});
