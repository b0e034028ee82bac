// A terminal view as a browser opens it, for the end-to-end tests. Apart from service.mjs because
// it needs the ws package of e2e/, which the browser tests do not install.
import WebSocket from 'ws';
import { onCleanup, waitFor, withTimeout } from './service.mjs';

/**
 * Opens a view of session `id` from its very first frame and collects what it gets: each output
 * frame's sequence number and bytes (as latin1 text), the text messages, whether the session
 * said it exited and whether the connection closed. Closed at the next cleanup().
 */
export async function openView(svc, id, ms = 20000) {
  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/api/v1/sessions/${id}/ws?last_seq=0`,
    { headers: { 'X-Tolvane-Token': svc.token } });
  const v = { ws, seqs: [], chunks: [], texts: [], exited: false, closed: false };
  onCleanup(() => ws.terminate());
  ws.on('message', (data, isBinary) => {
    const buf = Buffer.from(data);
    if (isBinary) {
      v.seqs.push(buf.readBigUInt64BE(0));
      v.chunks.push(buf.subarray(8).toString('latin1'));
      return;
    }
    const text = buf.toString('utf8');
    v.texts.push(text);
    try {
      if (JSON.parse(text).type === 'exit') v.exited = true;
    } catch {
      // Not JSON: kept in texts for the test to look at.
    }
  });
  ws.on('close', () => { v.closed = true; });
  await withTimeout(new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); }), ms, 'the upgrade');
  v.output = () => v.chunks.join('');
  v.waitOutput = (needle, wait = 30000) => waitFor(() => v.output().includes(needle), wait, `output "${needle}"`);
  return v;
}
