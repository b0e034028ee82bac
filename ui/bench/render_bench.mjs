// Whole-page figures for the terminal view, measured in one run against baselines beside them:
//  - 50 MB printed by `head -c` in a session until the view has drawn all of it, against the
//    same text written straight into a bare terminal component in the same page;
//  - navigation to the first terminal showing its replay, against the page's own load;
//  - the page's script and style sheet, gzip-compressed.
// Usage: TOLVANE_BIN=build-x/cmd/tolvane/tolvane node ui/bench/render_bench.mjs [megabytes]
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { cleanup, openBrowser, openPage, rest, startService, tempDir, viewInfo, waitFor, waitForView } from '../e2e/harness.mjs';

const megabytes = Number(process.argv[2] ?? 50);
const total = megabytes * 1024 * 1024;
const lineBody = 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ';

function makeText(n) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < n; i++) {
    const line = `${String(i).padStart(8, '0')} ${lineBody}\n`;
    parts.push(line);
    size += line.length;
  }
  return parts.join('').slice(0, n);
}

async function main() {
  const svc = await startService();
  const work = tempDir();
  const file = path.join(work, 'flood.txt');
  fs.writeFileSync(file, makeText(total + 1024));
  const s = await rest(svc, 'POST', '/api/v1/sessions', { title: 'bench', command: '', work_dir: work });
  const ctx = await openBrowser();

  // Navigation to the first replay: give the session some history first.
  const warm = await openPage(ctx, svc);
  await waitFor(async () => (await viewInfo(warm, s.id))?.connection === 'live', 15000, 'live');
  await warm.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  await warm.keyboard.type('echo replay-""mark\n');
  await waitForView(warm, s.id, (t) => t.includes('\nreplay-mark'), 15000, 'replay mark');
  await warm.close();

  const page = await ctx.newPage();
  const t0 = Date.now();
  await page.goto(`${svc.base}/`, { waitUntil: 'load' });
  const loaded = Date.now() - t0;
  await waitForView(page, s.id, (t) => t.includes('\nreplay-mark'), 15000, 'replay shown');
  const firstReplay = Date.now() - t0;

  // Both sides draw with the same renderer: the software WebGL of a GPU-less headless browser
  // would otherwise dominate the comparison. BENCH_WEBGL=1 keeps the view's WebGL context.
  if (process.env.BENCH_WEBGL !== '1') {
    await page.evaluate((id) => document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView.release(), s.id);
  }

  // The flood through the whole path: pty, service, socket, pipeline, terminal.
  await page.locator(`.term-view[data-session="${s.id}"] .xterm-helper-textarea`).focus();
  const started = Date.now();
  await page.keyboard.type(`head -c ${total} flood.txt; echo; echo bench-""done\n`);
  await waitForView(page, s.id, (t) => t.includes('\nbench-done'), 600000, 'the flood to be drawn');
  await waitFor(async () => (await viewInfo(page, s.id))?.settled, 60000, 'settled');
  const viaService = Date.now() - started;
  const shown = await page.evaluate((id) => {
    const v = document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView;
    return { skipped: v.gaps, webgl: v.webgl !== undefined };
  }, s.id);

  // The same text written straight into a bare terminal of the same kind and size in this page.
  const direct = await page.evaluate(
    async ({ id, n, body }) => {
      const v = document.querySelector(`.term-view[data-session="${id}"] .term-box`).tolvaneView;
      const T = v.term.constructor;
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;width:800px;height:600px;';
      document.body.appendChild(host);
      const t = new T({ cols: v.term.cols, rows: v.term.rows, scrollback: 5000, fontSize: 14 });
      t.open(host);
      const parts = [];
      let size = 0;
      for (let i = 0; size < n; i++) {
        const line = `${String(i).padStart(8, '0')} ${body}\r\n`;
        parts.push(line);
        size += line.length - 1;
      }
      const text = parts.join('');
      const chunk = 65536;
      const t0 = performance.now();
      for (let at = 0; at < text.length; at += chunk) {
        await new Promise((r) => t.write(text.slice(at, at + chunk), r));
      }
      const ms = performance.now() - t0;
      t.dispose();
      host.remove();
      return ms;
    },
    { id: s.id, n: total, body: lineBody },
  );

  console.log(`flood ${megabytes} MB: via service ${viaService} ms, straight into a terminal ${Math.round(direct)} ms, ratio ${(viaService / direct).toFixed(2)}`);
  console.log(`view renderer: ${shown.webgl ? 'WebGL' : 'DOM'}; times output was skipped because the view fell behind: ${shown.skipped}`);
  console.log(`navigation to first replay ${firstReplay} ms; page load ${loaded} ms; ratio ${(firstReplay / loaded).toFixed(2)}`);

  // Asset sizes as served.
  const html = await (await fetch(`${svc.base}/`, { headers: { 'X-Tolvane-Token': svc.token } })).text();
  for (const m of html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
    const body = Buffer.from(await (await fetch(svc.base + m[1], { headers: { 'X-Tolvane-Token': svc.token } })).arrayBuffer());
    console.log(`${m[1]}: ${body.length} bytes, gzip ${zlib.gzipSync(body, { level: 9 }).length} bytes`);
  }
}

main()
  .catch((e) => {
    console.error(e);
    process.exitCode = 1;
  })
  .finally(cleanup);
