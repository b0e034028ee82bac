// The views of bench/load_run.sh: one WebSocket view per session id, reading as fast as it can
// for the given seconds. Prints one JSON line: per view the bytes and frames received, whether
// every sequence number came in order (strictly rising) and the gaps (frames a slow view was
// told to skip), and any error or unexpected close.
//
//   node bench/load_views.mjs <base-url> <token> <seconds> <id>...
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(path.join(here, '..', 'e2e', 'package.json'))('ws');

const [base, token, seconds, ...ids] = process.argv.slice(2);
const wsBase = base.replace(/^http/, 'ws');
const views = ids.map((id) => {
  const v = { id, bytes: 0, frames: 0, inOrder: true, gaps: 0, last: 0n, errors: [], closed: null };
  const ws = new WebSocket(`${wsBase}/api/v1/sessions/${id}/ws?last_seq=0`, { headers: { 'X-Tolvane-Token': token } });
  v.ws = ws;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    const buf = Buffer.from(data);
    const seq = buf.readBigUInt64BE(0);
    if (v.last !== 0n && seq <= v.last) v.inOrder = false;
    if (v.last !== 0n && seq > v.last + 1n) v.gaps++;
    v.last = seq;
    v.frames++;
    v.bytes += buf.length - 8;
  });
  ws.on('error', (e) => v.errors.push(e.message));
  ws.on('close', (code, reason) => { v.closed = `${code} ${reason}`; });
  return v;
});

setTimeout(() => {
  const out = views.map(({ id, bytes, frames, inOrder, gaps, last, errors, closed }) =>
    ({ id, bytes, frames, inOrder, gaps, lastSeq: String(last), errors, closed }));
  process.stdout.write(JSON.stringify(out) + '\n');
  for (const v of views) v.ws.terminate();
  process.exit(0);
}, Number(seconds) * 1000);
