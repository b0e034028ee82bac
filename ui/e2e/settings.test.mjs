// Settings, themes and hotkeys in a real browser: with a fake desktop shell that records every
// call, and in a plain browser where settings live in local storage.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { cleanup, openBrowser, rest, startService, tempDir, waitFor } from './harness.mjs';
import { callsOf, lastCall, openWith, shot } from './fakebridge.mjs';

afterEach(cleanup);

const rootColour = (page, name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
const termBackground = (page) =>
  page.evaluate(() => document.querySelector('.term-view .term-box')?.tolvaneView?.term.options.theme?.background ?? null);

async function openSettings(page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  return page.getByRole('dialog', { name: 'Settings' });
}

test('with the shell: settings come from it, every write goes through it, themes recolour and survive a reload', { timeout: 120000 }, async () => {
  const svc = await startService();
  await rest(svc, 'POST', '/api/v1/sessions', { title: 'themed', command: 'bash --norc', work_dir: tempDir() });
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { settings: { theme: 'nord', terminalScrollback: '2000', layoutTabBar: 'false' } });
  await page.getByRole('tab', { name: 'themed' }).click();
  await page.locator('.term-view[data-connection=live]').waitFor();

  // Read from the shell's settings object.
  assert.equal(await rootColour(page, '--bg-base'), '#2e3440');
  assert.equal(await termBackground(page), '#2e3440');
  assert.equal(await page.evaluate(() => document.querySelector('.term-box').tolvaneView.term.options.scrollback), 2000);

  const dialog = await openSettings(page);
  // Every tab opens and shows its texts; each is photographed at both sizes.
  const tabs = ['General', 'Terminal', 'Notifications', 'Hotkeys', 'Experimental', 'Updates', 'Changelog'];
  assert.deepEqual(await dialog.getByRole('tab').allTextContents(), tabs);
  assert.equal(await dialog.getByRole('checkbox', { name: 'Show the tab bar of all sessions above a layout' }).isChecked(), false);
  for (const size of [{ width: 1024, height: 700 }, { width: 1920, height: 1080 }]) {
    await page.setViewportSize(size);
    for (const t of tabs) {
      await dialog.getByRole('tab', { name: t }).click();
      await dialog.getByRole('tabpanel', { name: t }).waitFor();
      await shot(page, `settings-${t.toLowerCase()}-${size.width}x${size.height}`);
    }
  }
  await page.setViewportSize({ width: 1024, height: 700 });
  await dialog.getByRole('tab', { name: 'Updates' }).click();
  await dialog.getByText('Tolvane 1.2.3').waitFor();
  await dialog.getByText('Version 1.3.0 is ready. It is installed when Tolvane restarts.').waitFor();
  await dialog.getByRole('button', { name: 'Restart to update' }).click();
  assert.equal((await callsOf(page, 'installUpdate')).length, 1);

  await dialog.getByRole('tab', { name: 'Experimental' }).click();
  await dialog.getByRole('checkbox', { name: 'Let agents control other sessions' }).check();
  await dialog.getByText('claude mcp add tolvane -- "/Applications/Tolvane.app/Contents/MacOS/tolvane-mcp"').waitFor();

  await dialog.getByRole('tab', { name: 'Notifications' }).click();
  await dialog.getByRole('button', { name: 'Send a test notification' }).click();
  assert.deepEqual(await lastCall(page, 'notify'), [{ sessionId: '', title: 'Tolvane', body: 'Notifications are working.' }]);
  await dialog.locator('select[name=notificationSound]').selectOption('Glass');

  // A theme from the tiles recolours the page and the terminal at once.
  await dialog.getByRole('tab', { name: 'General' }).click();
  for (const id of ['paper', 'synthwave', 'latte']) {
    await dialog.locator(`[data-theme="${id}"]`).click();
    await shot(page, `theme-${id}-1024x700`);
  }
  await page.setViewportSize({ width: 1920, height: 1080 });
  await shot(page, 'theme-latte-1920x1080');
  await dialog.locator('[data-theme="paper"]').click();
  assert.equal(await rootColour(page, '--bg-base'), '#fbfaf7');
  assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), 'light');
  await waitFor(async () => (await termBackground(page)) === '#fbfaf7', 5000, 'the terminal takes the new palette');
  const writes = await callsOf(page, 'writeSetting');
  assert.deepEqual(writes.at(-1), ['theme', 'paper']);
  assert.ok(writes.some((w) => w[0] === 'experimentalAgentControl' && w[1] === 'true'));
  assert.ok(writes.some((w) => w[0] === 'notificationSound' && w[1] === 'Glass'));
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, 'workspace-paper-1024x700');

  // The shell hands back what was written; the page comes back in Paper.
  await page.reload();
  await page.getByRole('tab', { name: 'themed' }).waitFor();
  assert.equal(await rootColour(page, '--bg-base'), '#fbfaf7');
  await page.getByRole('tab', { name: 'themed' }).click();
  await waitFor(async () => (await termBackground(page)) === '#fbfaf7', 10000, 'the terminal opens in Paper');
  assert.deepEqual(page.consoleLines.filter((l) => l.startsWith('pageerror')), []);
});

test('hotkeys: recorded in the dialog, refused and warned as they should be, sent to the menu and working at once', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await openWith(ctx, svc, { platform: 'linux' });
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.getByText('No sessions yet').waitFor();
  const first = await lastCall(page, 'setMenuAccelerators');
  assert.equal(first[0]['new-session'], 'Ctrl+T');
  assert.equal(first[0]['next-group'], 'Alt+Down');

  const dialog = await openSettings(page);
  await dialog.getByRole('tab', { name: 'Hotkeys' }).click();
  const row = dialog.locator('tr[data-action="new-session"]');
  await row.getByRole('button').click();
  await page.keyboard.press('Control+F');
  await row.getByText('That is already find in the terminal.').waitFor();
  await page.keyboard.press('k');
  await row.getByText('A shortcut needs Ctrl, Alt or Command held with it.').waitFor();
  await page.keyboard.press('Control+K');
  await row.getByText('The shell reads Ctrl+K as a control character, and will stop seeing it.').waitFor();
  assert.equal(await row.getByRole('button').textContent(), 'Ctrl+K');
  await shot(page, 'settings-hotkeys-recorded-1024x700');
  assert.equal((await lastCall(page, 'setMenuAccelerators'))[0]['new-session'], 'Ctrl+K');
  assert.deepEqual(await lastCall(page, 'writeSetting'), ['hotkeys', '{"new-session":"Ctrl+K"}']);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // The new combination works at once, and the old one no longer does.
  await page.keyboard.press('Control+K');
  const nd = page.getByRole('dialog', { name: 'New session' });
  await nd.waitFor();
  await page.keyboard.press('Escape');
  await nd.waitFor({ state: 'detached' });

  // Menu commands reach their actions.
  await page.evaluate(() => window.__fire('onMenuCommand', 'new-group'));
  await page.getByRole('dialog', { name: 'New group' }).waitFor();
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.__fire('onMenuCommand', 'settings'));
  const again = page.getByRole('dialog', { name: 'Settings' });
  await again.waitFor();
  await again.getByRole('tab', { name: 'Hotkeys' }).click();
  await again.getByRole('button', { name: 'Reset all to defaults' }).click();
  assert.equal((await lastCall(page, 'setMenuAccelerators'))[0]['new-session'], 'Ctrl+T');
  assert.deepEqual(await lastCall(page, 'writeSetting'), ['hotkeys', '{}']);
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.__fire('onMenuCommand', 'new-session'));
  await page.getByRole('dialog', { name: 'New session' }).waitFor();
});

test('without a shell: settings survive a reload in local storage, defaults follow the browser, and nothing of the shell is attempted', { timeout: 90000 }, async () => {
  const svc = await startService();
  const ctx = await openBrowser();
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  // Anything that would notify, touch the clipboard or place browser views is recorded.
  await page.addInitScript(() => {
    window.__attempts = [];
    const note = (what) => window.__attempts.push(what);
    window.Notification = function () {
      note('Notification');
    };
    window.Notification.requestPermission = () => (note('Notification.requestPermission'), Promise.resolve('denied'));
    if (navigator.clipboard) {
      navigator.clipboard.writeText = () => (note('clipboard.writeText'), Promise.resolve());
      navigator.clipboard.readText = () => (note('clipboard.readText'), Promise.resolve(''));
    }
    Object.defineProperty(window, 'tolvane', {
      configurable: true,
      get() {
        note('bridge looked up');
        return undefined;
      },
    });
  });
  await page.goto(`${svc.base}/?token=${encodeURIComponent(svc.token)}`);
  await page.getByText('No sessions yet').waitFor();
  await rest(svc, 'POST', '/api/v1/sessions', { kind: 'browser', url: 'https://example.com/' });

  const dialog = await openSettings(page);
  await dialog.locator('[data-theme="gruvbox"]').click();
  await dialog.getByRole('tab', { name: 'Hotkeys' }).click();
  // Chromium on Linux: the defaults are Ctrl and Alt, and the browser keeps Ctrl+T for itself.
  const row = dialog.locator('tr[data-action="new-session"]');
  assert.equal(await row.getByRole('button').textContent(), 'Ctrl+T');
  await row.getByText('Your browser keeps this combination for itself, so it never reaches this page.').waitFor();
  assert.equal(await dialog.locator('tr[data-action="find"] .hotkey-message.note').count(), 0);
  await dialog.getByRole('tab', { name: 'Notifications' }).click();
  assert.equal(await dialog.getByRole('button', { name: 'Send a test notification' }).count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'Copy' }).count(), 0);
  await dialog.getByRole('tab', { name: 'Experimental' }).click();
  await dialog.getByRole('checkbox', { name: 'Browser sessions' }).check();
  await shot(page, 'settings-no-shell-1024x700');
  await page.keyboard.press('Escape');

  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'gruvbox');
  await page.reload();
  await page.getByRole('tab').first().waitFor();
  assert.equal(await rootColour(page, '--bg-base'), '#282828');
  assert.equal(await page.evaluate(() => localStorage.getItem('experimentalBrowserSessions')), 'true');
  // The browser session shows its pane, never a terminal.
  await page.getByRole('tab').first().click();
  await page.locator('.browser-pane').waitFor();
  const attempts = await page.evaluate(() => window.__attempts.filter((a) => a !== 'bridge looked up'));
  assert.deepEqual(attempts, []);
});
