import { describe, expect, test } from 'vitest';
import { FinishWatcher, newNotifications } from './notifier';
import type { Session } from './types';

const loadedAt = Date.parse('2026-01-01T10:00:00Z');
const after = '2026-01-01T10:00:05Z';
const before = '2026-01-01T09:59:59Z';
const sess = (id: string, seq: number, o: { format?: string; title?: string; body?: string; sound?: string; at?: string; name?: string } = {}) =>
  ({
    id,
    title: o.name ?? `s-${id}`,
    command: 'bash',
    kind: 'terminal',
    url: '',
    notify: { seq, format: o.format ?? '777', title: o.title ?? 'Build', body: o.body ?? 'Done', sound: o.sound, at: o.at ?? after },
  }) as unknown as Session;
const on = { enabled: true, format: '777', sound: '' };

describe('notification records', () => {
  test('a seq already seen gives no second notification', () => {
    const seen = new Map<string, number>();
    expect(newNotifications([sess('a', 3)], seen, loadedAt, on)).toHaveLength(1);
    expect(newNotifications([sess('a', 3)], seen, loadedAt, on)).toEqual([]);
    expect(newNotifications([sess('a', 2)], seen, loadedAt, on)).toEqual([]);
    expect(newNotifications([sess('a', 4)], seen, loadedAt, on)).toHaveLength(1);
  });

  test('one from before the page loaded gives none, but is counted as seen', () => {
    const seen = new Map<string, number>();
    expect(newNotifications([sess('a', 1, { at: before })], seen, loadedAt, on)).toEqual([]);
    expect(seen.get('a')).toBe(1);
  });

  test.each([
    ['turned off', sess('a', 1), { ...on, enabled: false }, []],
    ['the other format', sess('a', 1, { format: '9' }), on, []],
    ['an unreadable time', sess('a', 1, { at: 'soon' }), on, []],
    ['with a body', sess('a', 1), on, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]],
    ['without a body', sess('a', 1, { format: '9', title: 'hi', body: '' }), { ...on, format: '9' }, [{ sessionId: 'a', title: 's-a', body: 'hi' }]],
    ['an untitled session reads Session', sess('a', 1, { name: '' }), on, [{ sessionId: 'a', title: 'Build', subtitle: 'Session', body: 'Done' }]],
    ['the API always', sess('a', 1, { format: 'api' }), { ...on, format: '9' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]],
    ['the setting sound', sess('a', 1), { ...on, sound: 'Glass' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done', sound: 'Glass' }]],
    ['its own sound first', sess('a', 1, { sound: 'Ping' }), { ...on, sound: 'Glass' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done', sound: 'Ping' }]],
    ['no sound at all', sess('a', 1, { sound: 'Ping' }), { ...on, sound: 'none' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]],
  ] as const)('%s', (_, s, settings, want) => {
    expect(newNotifications([s], new Map(), loadedAt, settings)).toEqual(want);
  });
});

describe('finish notifications', () => {
  const st = (status: string, title = 'build') => [{ id: 'a', title, status }] as unknown as Session[];
  test('busy at least the delay, then waiting: one notification', () => {
    const w = new FinishWatcher();
    expect(w.check(st('waiting'), 0, 6, '')).toEqual([]);
    expect(w.check(st('working'), 1000, 6, '')).toEqual([]);
    expect(w.check(st('idle'), 4000, 6, '')).toEqual([]);
    expect(w.check(st('waiting'), 7000, 6, 'Glass')).toEqual([{ sessionId: 'a', title: 'build', body: 'Finished.', sound: 'Glass' }]);
    expect(w.check(st('waiting'), 9000, 6, '')).toEqual([]);
  });
  test('busy for less than the delay: none', () => {
    const w = new FinishWatcher();
    w.check(st('waiting'), 0, 6, '');
    w.check(st('working'), 1000, 6, '');
    expect(w.check(st('waiting', ''), 6999, 6, '')).toEqual([]);
    w.check(st('working'), 8000, 0, '');
    expect(w.check(st('waiting', ''), 8000, 0, 'none')).toEqual([{ sessionId: 'a', title: 'Session', body: 'Finished.' }]);
  });
  test('a session first seen waiting gives nothing', () => {
    expect(new FinishWatcher().check(st('waiting'), 100000, 6, '')).toEqual([]);
  });
});
