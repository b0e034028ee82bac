import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

let storage: MemoryStorage;

beforeEach(() => {
  vi.resetModules();
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('without a bridge', () => {
  beforeEach(() => vi.stubGlobal('window', {}));

  test('settings live in local storage', async () => {
    const s = await import('./settings');
    s.writeSetting('autoCloseOnExit', 'false');
    expect(storage.getItem('autoCloseOnExit')).toBe('false');
    expect(s.readFlag('autoCloseOnExit', true)).toBe(false);
    expect(s.readFlag('copyCleanByDefault', false)).toBe(false);
    expect(s.defaultWorkDir()).toBe('~');
  });

  test.each([
    [undefined, 5000],
    ['abc', 5000],
    ['-4', 5000],
    ['0', 5000],
    ['1234.6', 1235],
    ['250000', 100000],
  ])('scrollback %j reads as %i', async (stored, want) => {
    if (stored !== undefined) storage.setItem('terminalScrollback', stored);
    const s = await import('./settings');
    expect(s.scrollbackSetting()).toBe(want);
  });

  test.each([
    ['120x40', { cols: 120, rows: 40 }],
    ['0x40', undefined],
    ['120 x 40', undefined],
    ['70000x40', undefined],
    ['', undefined],
  ])('terminal size %j', async (text, want) => {
    const s = await import('./settings');
    expect(s.parseSize(text)).toEqual(want);
  });

  test('terminal size is written at once, then at most once a second', async () => {
    vi.useFakeTimers();
    const s = await import('./settings');
    s.rememberSize({ cols: 80, rows: 24 });
    expect(storage.getItem('terminalSize')).toBe('80x24');
    s.rememberSize({ cols: 100, rows: 30 });
    s.rememberSize({ cols: 101, rows: 31 });
    expect(storage.getItem('terminalSize')).toBe('80x24');
    vi.advanceTimersByTime(1000);
    expect(storage.getItem('terminalSize')).toBe('101x31');
    expect(s.rememberedSize()).toEqual({ cols: 101, rows: 31 });
  });
});

describe('with a bridge', () => {
  test('reads the copy of its settings and writes through it, never to local storage', async () => {
    const written: [string, string][] = [];
    vi.stubGlobal('window', {
      tolvane: {
        settings: { theme: 'midnight', terminalScrollback: '2000' },
        writeSetting: (k: string, v: string) => written.push([k, v]),
        homeDir: '/Users/ada',
      },
    });
    storage.setItem('defaultWorkDir', '/from/local/storage');
    const s = await import('./settings');
    expect(s.readSetting('theme')).toBe('midnight');
    expect(s.scrollbackSetting()).toBe(2000);
    expect(s.defaultWorkDir()).toBe('/Users/ada');
    s.writeSetting('defaultWorkDir', '/work');
    expect(written).toEqual([['defaultWorkDir', '/work']]);
    expect(s.readSetting('defaultWorkDir')).toBe('/work');
    expect(storage.getItem('defaultWorkDir')).toBe('/from/local/storage');
  });

  test('a bridge without a settings object still takes every write', async () => {
    const written: [string, string][] = [];
    vi.stubGlobal('window', { tolvane: { writeSetting: (k: string, v: string) => written.push([k, v]) } });
    storage.setItem('theme', 'nord');
    const s = await import('./settings');
    expect(s.readSetting('theme')).toBeUndefined();
    s.writeSetting('theme', 'dracula');
    expect(written).toEqual([['theme', 'dracula']]);
    expect(s.readSetting('theme')).toBe('dracula');
    expect(storage.getItem('theme')).toBe('nord');
  });

  test('a bridge without writeSetting keeps values for the page', async () => {
    vi.stubGlobal('window', { tolvane: { settings: {} } });
    const s = await import('./settings');
    s.writeSetting('theme', 'midnight');
    expect(s.readSetting('theme')).toBe('midnight');
    expect(storage.getItem('theme')).toBeNull();
  });
});

describe('values and their defaults', () => {
  beforeEach(() => vi.stubGlobal('window', {}));

  test.each([
    [undefined, 6],
    ['', 6],
    ['soon', 6],
    ['-5', 0],
    ['0', 0],
    ['7.5', 8],
    ['3600', 3600],
    ['99999', 3600],
  ])('finish delay %j reads as %i', async (text, want) => {
    const s = await import('./settings');
    expect(s.parseFinishDelay(text)).toBe(want);
  });

  test.each([
    ['', 'darwin', ''],
    ['none', 'darwin', 'none'],
    ['Glass', 'darwin', 'Glass'],
    ['glass', 'darwin', ''],
    ['Mail', 'darwin', ''],
    ['Mail', 'win32', 'Mail'],
    ['Glass', 'win32', ''],
    [undefined, 'linux', ''],
  ])('sound %j on %s reads as %j', async (text, platform, want) => {
    const s = await import('./settings');
    expect(s.parseSound(text, platform)).toBe(want);
  });

  test('sound labels per platform', async () => {
    const s = await import('./settings');
    expect(s.soundOptions('win32').map((o) => o.label)).toEqual(['Windows default', 'None', 'Instant message', 'Mail', 'Reminder', 'Text message']);
    expect(s.soundOptions('darwin')[0].label).toBe('macOS default');
    expect(s.soundOptions('linux')).toHaveLength(16);
  });

  test.each([
    ['notificationFormat', undefined, '777'],
    ['notificationFormat', '9', '9'],
    ['notificationFormat', '8', '777'],
    ['browserCookieScope', 'app', 'app'],
    ['browserCookieScope', 'APP', 'group'],
    ['browserPermissions', 'deny', 'deny'],
    ['browserSearchEngine', 'brave', 'brave'],
    ['browserSearchEngine', 'yahoo', 'google'],
    ['browserAgentControl', 'act', 'act'],
    ['browserAgentControl', '', 'off'],
    ['browserAgentOriginMode', 'all', 'all'],
  ] as const)('%s %j reads as %s', async (key, text, want) => {
    const s = await import('./settings');
    expect(s.parseChoice(key, text)).toBe(want);
  });

  test('flags default as the table says and read true and false only', async () => {
    const s = await import('./settings');
    expect(s.flag('autoCloseOnExit')).toBe(true);
    expect(s.flag('experimentalBrowserSessions')).toBe(false);
    storage.setItem('layoutTabBar', 'no');
    expect(s.flag('layoutTabBar')).toBe(true);
    s.writeFlag('layoutTabBar', false);
    expect(storage.getItem('layoutTabBar')).toBe('false');
    expect(s.flag('layoutTabBar')).toBe(false);
  });

  test.each([
    ['layoutTabBar', 'tolvane:view-settings'],
    ['experimentalBrowserSessions', 'tolvane:view-settings'],
    ['browserSearchEngine', 'tolvane:view-settings'],
    ['terminalLinksEnabled', 'tolvane:terminal-settings'],
    ['copyCleanByDefault', 'tolvane:terminal-settings'],
    ['hotkeys', 'tolvane:hotkeys-changed'],
    ['theme', undefined],
    ['terminalSize', undefined],
  ])('writing %s announces %j', async (key, want) => {
    const s = await import('./settings');
    expect(s.eventForKey(key)).toBe(want);
  });
});
