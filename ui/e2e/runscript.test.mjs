// The way a new user runs Tolvane: scripts/run.sh prints one address, the page opened there
// keeps working while the service is stopped and started again with the same command, and its
// terminal comes back to the same shell without a reload.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { alive, launch, onCleanup } from '../../e2e/lib/service.mjs';
import { cleanup, openBrowser, tempDir, viewInfo, viewText, waitFor, waitForView, withTimeout } from './harness.mjs';

afterEach(cleanup);

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const ADDRESS = /^ {6}(http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/m;

// A port nobody listens on right now (the run script is told to use it instead of its default,
// which a real service on this machine may hold).
async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Every process whose command line holds `text`, other than this test's own.
function commandLinesWith(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(text) && Number(pid) !== process.pid) found.push(`${pid}: ${cmd.replaceAll('\0', ' ')}`);
    } catch {
      // The process ended while we looked.
    }
  }
  return found;
}

function runScript(dataHome, port) {
  return launch('bash', ['scripts/run.sh', '-port', String(port)], {
    cwd: repo,
    // A scratch home: the user's shell start-up files neither slow nor break the terminals.
    env: { ...process.env, HOME: dataHome, XDG_DATA_HOME: dataHome, SHELL: '/bin/bash' },
    stopGrace: 15000,
  });
}

// The address the script printed, once it has printed all it has to say (the stop line last).
async function printedAddress(run) {
  const done = () => (/^ {2}Stop .*\n/m.test(run.stdout) && ADDRESS.exec(run.stdout)) || run.exitCode !== null;
  const m = await waitFor(done, 180000, 'the address');
  assert.ok(Array.isArray(m), `run.sh ended without an address:\n${run.stdout}\n${run.stderr}`);
  return { url: m[1], port: Number(m[2]), token: decodeURIComponent(m[3]) };
}

test('run.sh prints one stable address; a restart with it keeps the open page on the same shell', { timeout: 300000 }, async () => {
  const dataHome = tempDir('tvrun-');
  const data = path.join(dataHome, 'tolvane');
  const port = await freePort();
  // The PTY host outlives the service by design: the test ends it, by the pid in its log.
  onCleanup(() => {
    const m = / pid=(\d+) /.exec(fs.existsSync(path.join(data, 'host.sock.log')) ? fs.readFileSync(path.join(data, 'host.sock.log'), 'utf8') : '');
    if (m && alive(Number(m[1]))) process.kill(Number(m[1]), 'SIGKILL');
  });

  let run = runScript(dataHome, port);
  const first = await printedAddress(run);
  assert.equal(first.port, port);
  // The token was made on this first run and kept in a file only its owner may read.
  const tokenFile = path.join(data, 'token');
  assert.equal(fs.readFileSync(tokenFile, 'utf8').trim(), first.token);
  assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
  assert.equal(fs.statSync(data).mode & 0o777, 0o700);
  // The address is printed once; the log never carries the token, nor does any command line.
  assert.equal(run.stdout.split(first.token).length - 1, 1, run.stdout);
  assert.ok(!run.stderr.includes(first.token), 'the token is not in the log');
  assert.match(run.stdout, /Ctrl\+C/, 'it says how to stop the service');
  assert.deepEqual(commandLinesWith(first.token), [], 'no command line carries the token');

  // Started again while the first one runs: it points at the running service instead.
  const again = runScript(dataHome, port);
  const { code } = await withTimeout(again.exited, 60000, 'the second run.sh to return');
  assert.equal(code, 0, again.stderr);
  assert.match(again.stdout, /already running/);
  assert.equal((await printedAddress(again)).url, first.url);
  assert.ok(!again.stderr.includes('tolvane listening'), 'no second service was started');

  const ctx = await openBrowser();
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  let loads = 0;
  page.on('load', () => loads++);
  await page.goto(first.url);
  await page.getByText('No sessions yet').waitFor();

  await page.getByRole('button', { name: 'New session' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'New session' });
  await dialog.locator('input[name=title]').fill('kept');
  await dialog.locator('input[name=work_dir]').fill(dataHome);
  await dialog.getByRole('button', { name: 'Start session' }).click();
  await dialog.waitFor({ state: 'detached' });
  const id = await page.getByRole('tab', { name: 'kept' }).getAttribute('data-session');
  await waitFor(async () => (await viewInfo(page, id))?.connection === 'live', 20000, 'the view to go live');

  const shellPid = async (marker) => {
    await page.locator(`.term-view[data-session="${id}"] .xterm-helper-textarea`).focus();
    await page.keyboard.type(`echo ${marker}-$$\n`);
    const text = await waitForView(page, id, (t) => new RegExp(`\\n${marker}-\\d+`).test(t), 20000, `${marker} output`).catch(
      async (e) => assert.fail(`${e.message}; the view shows ${JSON.stringify(await viewText(page, id))}\n${run.stderr}`),
    );
    return Number(new RegExp(`\\n${marker}-(\\d+)`).exec(text)[1]);
  };
  const before = await shellPid('before');
  assert.ok(alive(before));

  // Stopped as a user would stop it, then started with the very same command.
  const stopped = await withTimeout((run.proc.kill('SIGINT'), run.exited), 20000, 'run.sh to stop on Ctrl+C');
  assert.equal(stopped.code, 0, run.stderr);
  await waitFor(async () => (await viewInfo(page, id))?.connection !== 'live', 15000, 'the view to notice');
  assert.ok(alive(before), 'the shell outlives the service');

  run = runScript(dataHome, port);
  assert.equal((await printedAddress(run)).url, first.url, 'the same address after a restart');
  await waitFor(async () => (await viewInfo(page, id))?.connection === 'live', 30000, 'the view to reconnect by itself');
  assert.equal(await page.getByText('Lost connection to this session').count(), 0);
  assert.equal(await shellPid('after'), before, 'the same shell');
  assert.equal(loads, 1, 'the page was not reloaded');
});
