// A fake desktop shell for the browser tests: installed into the page before it loads, it
// records every call into window.__calls as [member, ...arguments] and keeps what writeSetting
// wrote for the next load, as the real shell does. Subscriptions are kept in window.__subs so a
// test can fire them.
import fs from 'node:fs';
import path from 'node:path';
import { BIN } from './harness.mjs';

export function installBridge(page, options = {}) {
  return page.addInitScript((opts) => {
    const stored = JSON.parse(sessionStorage.getItem('fake-shell-settings') || 'null');
    const settings = stored ?? { ...(opts.settings || {}) };
    window.__calls = [];
    window.__subs = {};
    const record = (name, ...args) => {
      window.__calls.push([name, ...JSON.parse(JSON.stringify(args))]);
    };
    const answer = (name, value) => (...args) => {
      record(name, ...args);
      return Promise.resolve(value);
    };
    const call = (name) => (...args) => record(name, ...args);
    const on = (name) => (cb) => {
      record(name);
      (window.__subs[name] ||= []).push(cb);
      return () => {
        window.__subs[name] = window.__subs[name].filter((x) => x !== cb);
      };
    };
    window.__fire = (name, ...args) => (window.__subs[name] || []).forEach((cb) => cb(...args));
    const b = {
      settings,
      writeSetting(k, v) {
        record('writeSetting', k, v);
        settings[k] = v;
        sessionStorage.setItem('fake-shell-settings', JSON.stringify(settings));
      },
      platform: opts.platform ?? 'linux',
      homeDir: '/home/ada',
      appVersion: opts.appVersion ?? '1.2.3',
      mcpPath: '/Applications/Tolvane.app/Contents/MacOS/tolvane-mcp',
      firstRun: opts.firstRun ?? false,
      completeFirstRun: call('completeFirstRun'),
      writeClipboard: call('writeClipboard'),
      readClipboard: answer('readClipboard', opts.clipboard ?? ''),
      pickDirectory: answer('pickDirectory', '/picked/dir'),
      // Printed paths exist when the test lists them; dropped files live under opts.dropDir.
      resolvePaths: (paths) => {
        record('resolvePaths', paths);
        return Promise.resolve(paths.map((p) => ((opts.existingPaths || []).includes(p) ? p : null)));
      },
      resolveDropPaths: (files) => {
        record('resolveDropPaths', [...files].map((f) => f.name));
        return Promise.resolve([...files].map((f) => `${opts.dropDir ?? '/dropped'}/${f.name}`));
      },
      openExternal: call('openExternal'),
      openPath: call('openPath'),
      revealPath: call('revealPath'),
      notify: call('notify'),
      reportTerminalAttached: call('reportTerminalAttached'),
      reportLiveSessions: call('reportLiveSessions'),
      setMenuAccelerators: call('setMenuAccelerators'),
      onMenuCommand: on('onMenuCommand'),
      onFocusSession: on('onFocusSession'),
      onSaveScreens: on('onSaveScreens'),
      getUpdateState: answer('getUpdateState', { state: 'ready', version: '1.3.0', percent: 100, message: '', checkedAt: 0, enabled: true }),
      onUpdateChanged: on('onUpdateChanged'),
      checkForUpdate: answer('checkForUpdate', true),
      installUpdate: call('installUpdate'),
      syncBrowserPanes: call('syncBrowserPanes'),
      reapBrowserPanes: call('reapBrowserPanes'),
      openBackgroundPane: call('openBackgroundPane'),
      getBrowserPaneState: answer('getBrowserPaneState', opts.paneState ?? { url: '', canGoBack: true, canGoForward: false, loading: false, refusedBySite: false }),
      onBrowserStateChanged: on('onBrowserStateChanged'),
      onBrowserURLChanged: on('onBrowserURLChanged'),
      onBrowserTitleChanged: on('onBrowserTitleChanged'),
      onBrowserOpenRequested: on('onBrowserOpenRequested'),
      onBrowserSearchRequested: on('onBrowserSearchRequested'),
      navigateBrowserPane: answer('navigateBrowserPane', true),
      commandBrowserPane: call('commandBrowserPane'),
      showBackMenu: call('showBackMenu'),
      showReloadMenu: call('showReloadMenu'),
      openBrowserPaneExternally: call('openBrowserPaneExternally'),
      listDownloads: answer('listDownloads', opts.downloads ?? []),
      onDownloadsChanged: on('onDownloadsChanged'),
      openBrowserDownloads: call('openBrowserDownloads'),
      cancelDownload: call('cancelDownload'),
      openDownload: call('openDownload'),
      revealDownload: call('revealDownload'),
      clearDownloads: call('clearDownloads'),
      listAgentActions: answer('listAgentActions', []),
      onAgentActions: on('onAgentActions'),
      openBrowserFind: call('openBrowserFind'),
      findInBrowserPane: call('findInBrowserPane'),
      stopFindInBrowserPane: call('stopFindInBrowserPane'),
      onBrowserFound: on('onBrowserFound'),
      reportOverlayLayout: call('reportOverlayLayout'),
      focusOverlayView: call('focusOverlayView'),
      onOverlayOpenFind: on('onOverlayOpenFind'),
      onOverlayOpenDownloads: on('onOverlayOpenDownloads'),
      onOverlayClose: on('onOverlayClose'),
    };
    if (opts.omit) for (const k of opts.omit) delete b[k];
    window.tolvane = b;
  }, options);
}

/** Every recorded call of one member, as argument lists. */
export function callsOf(page, name) {
  return page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c.slice(1)), name);
}

export async function lastCall(page, name) {
  const all = await callsOf(page, name);
  return all.length ? all[all.length - 1] : undefined;
}

// Screenshots go into the build folder beside the program under test; they are never committed.
export const shotDir = path.resolve(path.dirname(BIN), '../../ui-screenshots');

export async function shot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `${name}.png`) });
}

/** A page with the fake shell in it (or none), loaded with the token. */
export async function openWith(ctx, svc, options, hash = '') {
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
  if (options) await installBridge(page, options);
  await page.goto(`${svc.base}/?token=${encodeURIComponent(svc.token)}${hash}`);
  return page;
}
