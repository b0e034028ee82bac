import { expect, test } from 'vitest';
import { newNotifications } from './notifier';
import type { Session } from './types';

const sess = (id: string, seq: number, format = '777', title = 'Build', body = 'Done', sound?: string) =>
  ({ id, title: `s-${id}`, command: 'bash', kind: 'terminal', url: '', notify: { seq, format, title, body, sound, at: '' } }) as unknown as Session;
const on = { enabled: true, format: '777', sound: '' };

test('the first list is only remembered; growth afterwards is sent once', () => {
  const seen = new Map<string, number>();
  expect(newNotifications([sess('a', 3)], seen, true, on)).toEqual([]);
  expect(newNotifications([sess('a', 3)], seen, false, on)).toEqual([]);
  expect(newNotifications([sess('a', 4)], seen, false, on)).toEqual([{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]);
  expect(newNotifications([sess('a', 4)], seen, false, on)).toEqual([]);
});

test.each([
  ['turned off', sess('a', 1), { ...on, enabled: false }, []],
  ['the other format', sess('a', 1, '9'), on, []],
  ['format 9 when chosen', sess('a', 1, '9', '', 'hi'), { ...on, format: '9' }, [{ sessionId: 'a', title: 's-a', body: 'hi' }]],
  ['the API always', sess('a', 1, 'api'), { ...on, format: '9' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]],
  ['the setting sound', sess('a', 1), { ...on, sound: 'Glass' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done', sound: 'Glass' }]],
  ['its own sound first', sess('a', 1, '777', 'Build', 'Done', 'Ping'), { ...on, sound: 'Glass' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done', sound: 'Ping' }]],
  ['no sound at all', sess('a', 1, '777', 'Build', 'Done', 'Ping'), { ...on, sound: 'none' }, [{ sessionId: 'a', title: 'Build', subtitle: 's-a', body: 'Done' }]],
] as const)('%s', (_, s, settings, want) => {
  expect(newNotifications([s], new Map(), false, settings)).toEqual(want);
});
