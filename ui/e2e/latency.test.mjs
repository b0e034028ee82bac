// Keystrokes beside flooding panes, and a flood's own time with a page watching it. Both ends of
// each echo measurement are taken in the page: the key event, and the first frame on which the
// echoed character is in the terminal's buffer. The figures are printed beside their baselines
// from the same run, not asserted: they depend on how loaded the machine is. A page that stalls
// fails, when a key does not echo within 10 s.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from './harness.mjs';

afterEach(cleanup);

const flood = (n) => `sh -c 'i=0; while :; do i=$((i+1)); echo "pane ${n} line $i ................................................"; done'`;
// A flood that starts once the file "go" exists in its working directory.
const floodOnGo = (n) =>
  `sh -c 'while [ ! -e go ]; do sleep 0.02; done; i=0; while :; do i=$((i+1)); echo "pane ${n} line $i ................................................"; done'`;

const fmt = (m) => `median ${m.median.toFixed(1)} ms, p90 ${m.p90.toFixed(1)} ms, max ${m.max.toFixed(1)} ms`;
const load = () => `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`;

// Each key press is stamped on its way in; the echo is looked for on every animation frame.
async function stampEchoes(page) {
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
}

// Types the alphabet into the session's view, one key at a time, and returns the echo times.
async function measure(page, id) {
  await page.locator(`.term-view[data-session="${id}"] .term-box`).click();
  await page.evaluate((sid) => {
    window.__typing = sid;
    window.__echo = [];
  }, id);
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

async function assertWorking(svc, ids) {
  const list = await rest(svc, 'GET', '/api/v1/sessions');
  for (const id of ids) assert.equal(list.find((x) => x.id === id).status, 'working');
}

test('four flooding panes: every keystroke echoes, timed against the floods off screen', { timeout: 180000 }, async () => {
  const svc = await startService();
  const typed = await rest(svc, 'POST', '/api/v1/sessions', { title: 'typing', command: 'cat', work_dir: tempDir() });
  const floods = [];
  for (let n = 1; n <= 3; n++) floods.push(await rest(svc, 'POST', '/api/v1/sessions', { title: `flood ${n}`, command: flood(n), work_dir: tempDir() }));
  const slots = { tl: typed.id, tr: floods[0].id, bl: floods[1].id, br: floods[2].id };
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Flood', template: 'grid-4', cols: 2, rows: 2, slots: JSON.stringify(slots) });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await stampEchoes(page);

  // Baseline: the same floods running, but only the typing session on screen.
  await page.locator(`.tab[data-session="${typed.id}"]`).click();
  const alone = await measure(page, typed.id);
  // Then the four panes, three of them drawing their floods.
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  for (const f of floods) await waitForView(page, f.id, (t) => /line \d+/.test(t), 20000, 'the flood on screen');
  const grid = await measure(page, typed.id);
  console.log(`echo latency, floods off screen: ${fmt(alone)}`);
  console.log(`echo latency, three flooding panes on screen: ${fmt(grid)} (${(grid.median / alone.median).toFixed(1)}x the baseline; ${load()})`);
  // TOLVANE_ECHO_MEDIAN_MS sets a bound for runs on a quiet machine.
  if (process.env.TOLVANE_ECHO_MEDIAN_MS)
    assert.ok(grid.median <= Number(process.env.TOLVANE_ECHO_MEDIAN_MS), `median echo ${grid.median.toFixed(1)} ms`);
  // The floods kept printing all along.
  await assertWorking(svc, floods.map((f) => f.id));
});

test('one flooding pane beside the typing one: echo timed against the same panes without the flood', { timeout: 180000 }, async () => {
  const svc = await startService();
  const typed = await rest(svc, 'POST', '/api/v1/sessions', { title: 'typing', command: 'cat', work_dir: tempDir() });
  const floodDir = tempDir();
  const f = await rest(svc, 'POST', '/api/v1/sessions', { title: 'flood', command: floodOnGo(1), work_dir: floodDir });
  const slots = { l: typed.id, r: f.id };
  const l = await rest(svc, 'POST', '/api/v1/layouts', { name: 'Pair', template: 'split-h', cols: 2, rows: 1, slots: JSON.stringify(slots) });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await stampEchoes(page);
  await page.locator(`.layout-row[data-layout="${l.id}"]`).click();
  await waitFor(async () => (await viewInfo(page, f.id))?.connection === 'live', 20000, 'the flood pane connected');

  const quiet = await measure(page, typed.id);
  fs.writeFileSync(path.join(floodDir, 'go'), '');
  await waitForView(page, f.id, (t) => /line \d+/.test(t), 20000, 'the flood on screen');
  const flooding = await measure(page, typed.id);
  console.log(`echo latency, two panes, the other one idle: ${fmt(quiet)}`);
  console.log(`echo latency, two panes, the other one flooding: ${fmt(flooding)} (${(flooding.median / quiet.median).toFixed(1)}x the baseline; ${load()})`);
  await assertWorking(svc, [f.id]);
});

test('a long seq finishes about as fast with a page watching it as with no view', { timeout: 240000 }, async () => {
  const svc = await startService();
  const lines = 3000000;
  // The shell stamps its own start and end (milliseconds of the wall clock); the page stamps the
  // moment the line after the output is on screen.
  const command = `sh -c 'while [ ! -e go ]; do sleep 0.02; done; date +%s%3N > start; seq 1 ${lines}; date +%s%3N > end; echo SEQ-FINISHED; exec cat'`;
  const stamp = (dir, name) => Number(fs.readFileSync(path.join(dir, name), 'utf8'));
  const ended = (dir) => waitFor(() => fs.existsSync(path.join(dir, 'end')) && fs.readFileSync(path.join(dir, 'end'), 'utf8').trim() !== '', 120000, 'seq to end');

  // No view: the terminal alone.
  const aloneDir = tempDir();
  await rest(svc, 'POST', '/api/v1/sessions', { title: 'seq alone', command, work_dir: aloneDir });
  fs.writeFileSync(path.join(aloneDir, 'go'), '');
  await ended(aloneDir);
  const alone = stamp(aloneDir, 'end') - stamp(aloneDir, 'start');

  // A page showing the terminal, typed into (focused) as a user running it would be.
  const viewedDir = tempDir();
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'seq viewed', command, work_dir: viewedDir });
  const ctx = await openBrowser();
  const page = await openPage(ctx, svc);
  await page.locator(`.tab[data-session="${s.id}"]`).click();
  await waitFor(async () => (await viewInfo(page, s.id))?.connection === 'live', 20000, 'the view connected');
  await page.locator(`.term-view[data-session="${s.id}"] .term-box`).click();
  await page.evaluate((id) => {
    const term = document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.term;
    const look = () => {
      const b = term.buffer.active;
      for (let y = Math.max(0, b.cursorY - 2); y <= b.cursorY; y++) {
        if ((b.getLine(b.baseY + y)?.translateToString(true) ?? '').startsWith('SEQ-FINISHED')) {
          window.__shownAt = Date.now();
          return;
        }
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, s.id);
  fs.writeFileSync(path.join(viewedDir, 'go'), '');
  await ended(viewedDir);
  await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120000 });
  const shownAt = await page.evaluate(() => window.__shownAt);
  const viewedEnd = stamp(viewedDir, 'end') - stamp(viewedDir, 'start');
  const shown = shownAt - stamp(viewedDir, 'start');
  console.log(`seq 1 ${lines}, no view: ${alone} ms`);
  console.log(
    `seq 1 ${lines}, a page watching: output ended after ${viewedEnd} ms, on screen after ${shown} ms (${(shown / alone).toFixed(2)}x no view; ${load()})`,
  );
  const info = await viewInfo(page, s.id);
  console.log(`the view started over ${info.resyncs} time(s) on the way`);
});
