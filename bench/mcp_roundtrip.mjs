// Round trip of a get_status tool call through tolvane-mcp and the service, against a direct GET
// of the same route from this process in the same run, and the bridge's resident memory idle and
// under 20 concurrent calls. Usage: node bench/mcp_roundtrip.mjs TOLVANE_BIN TOLVANE_MCP_BIN [N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [tolvaneBin, mcpBin, nArg] = process.argv.slice(2);
const N = Number(nArg ?? 300);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tmcpb-'));
const token = 'bench-token';

const svc = spawn(tolvaneBin, ['-addr', '127.0.0.1:0', '-db', path.join(dir, 'tolvane.db'), '-token', token], { stdio: ['pipe', 'pipe', 'inherit'] });
let out = '';
svc.stdout.on('data', (d) => { out += d; });
const until = Date.now() + 15000;
while (!out.includes('\n')) {
  if (Date.now() > until) throw new Error('tolvane did not start');
  await new Promise((r) => setTimeout(r, 20));
}
const base = /listening on (\S+)/.exec(out)[1];
const headers = { 'X-Tolvane-Token': token, 'Content-Type': 'application/json' };
const api = async (method, route, body) => {
  const r = await fetch(base + route, { method, headers, body: body && JSON.stringify(body) });
  const t = await r.text();
  return t ? JSON.parse(t) : null;
};
const session = (await api('POST', '/api/v1/sessions', { title: 'bench', command: 'sh', cols: 80, rows: 24 })).id;
await api('PUT', '/api/v1/agent-control', { enabled: true });

const bridge = spawn(mcpBin, [], { env: { PATH: process.env.PATH, TOLVANE_SESSION: session, TOLVANE_ENDPOINT: path.join(dir, 'endpoint.json') }, stdio: ['pipe', 'pipe', 'inherit'] });
let buf = '';
const waiting = new Map();
bridge.stdout.setEncoding('utf8');
bridge.stdout.on('data', (d) => {
  buf += d;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const msg = JSON.parse(buf.slice(0, nl));
    buf = buf.slice(nl + 1);
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  }
});
let nextId = 1;
const rpc = (method, params) => new Promise((resolve) => {
  const id = nextId++;
  waiting.set(id, resolve);
  bridge.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
});
await rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '0' } });
bridge.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const statusCall = async () => {
  const r = await rpc('tools/call', { name: 'get_status', arguments: { session_id: session } });
  if (r.result?.isError) throw new Error(r.result.content[0].text);
};
const direct = async () => { await api('GET', `/api/v1/sessions/${session}/status`); };

for (let i = 0; i < 20; i++) { await statusCall(); await direct(); }
const idleKiB = rss(bridge.pid);
const viaBridge = [];
const viaHTTP = [];
for (let i = 0; i < N; i++) {
  let t = process.hrtime.bigint();
  await direct();
  viaHTTP.push(Number(process.hrtime.bigint() - t) / 1e6);
  t = process.hrtime.bigint();
  await statusCall();
  viaBridge.push(Number(process.hrtime.bigint() - t) / 1e6);
}
let peakKiB = idleKiB;
for (let round = 0; round < 10; round++) {
  const batch = Array.from({ length: 20 }, () => statusCall());
  peakKiB = Math.max(peakKiB, rss(bridge.pid));
  await Promise.all(batch);
  peakKiB = Math.max(peakKiB, rss(bridge.pid));
}
const m = (xs) => pct(xs, 0.5).toFixed(3);
const p = (xs) => pct(xs, 0.99).toFixed(3);
console.log(`get_status round trip over ${N} calls (ms): bridge median ${m(viaBridge)} p99 ${p(viaBridge)}; direct GET median ${m(viaHTTP)} p99 ${p(viaHTTP)}`);
console.log(`ratio bridge/direct: median ${(pct(viaBridge, 0.5) / pct(viaHTTP, 0.5)).toFixed(2)}x, p99 ${(pct(viaBridge, 0.99) / pct(viaHTTP, 0.99)).toFixed(2)}x`);
console.log(`bridge resident memory: idle ${idleKiB} KiB, during 20 concurrent calls ${peakKiB} KiB`);
bridge.stdin.end();
svc.kill('SIGTERM');
await new Promise((r) => svc.on('close', r));
fs.rmSync(dir, { recursive: true, force: true });
