import { afterEach, describe, expect, test, vi } from 'vitest';
import { call } from './api';
import { LatestOnly } from './poll';

afterEach(() => vi.unstubAllGlobals());

function answer(status: number, body: string | null, statusText = '') {
  const fetch = vi.fn(async (_path: string, _init: RequestInit) => new Response(body, { status, statusText }));
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

describe('call', () => {
  test('sends JSON with its content type only when there is a body', async () => {
    const f = answer(200, '{"ok":1}');
    expect(await call('PUT', '/api/v1/groups/g1', { name: 'x' })).toEqual({ ok: 1 });
    const [path, init] = f.mock.calls[0];
    expect(path).toBe('/api/v1/groups/g1');
    expect(init).toMatchObject({ method: 'PUT', credentials: 'same-origin', body: '{"name":"x"}' });
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    await call('GET', '/api/v1/groups');
    expect(f.mock.calls[1][1].headers).toBeUndefined();
    expect(f.mock.calls[1][1].body).toBeUndefined();
  });

  test('204 is not decoded', async () => {
    answer(204, null);
    await expect(call('DELETE', '/api/v1/sessions/a')).resolves.toBeUndefined();
  });

  test.each([
    { name: 'JSON error text', status: 400, body: '{"error":"work_dir: no such directory"}', text: 'Bad Request', want: 'POST /api/v1/sessions: work_dir: no such directory' },
    { name: 'status text when the body is not JSON', status: 404, body: 'session not found', text: 'Not Found', want: 'POST /api/v1/sessions: Not Found' },
    { name: 'status text when error is missing', status: 500, body: '{"other":1}', text: 'Internal Server Error', want: 'POST /api/v1/sessions: Internal Server Error' },
    { name: 'redirect range fails too', status: 302, body: '', text: 'Found', want: 'POST /api/v1/sessions: Found' },
  ])('failure: $name', async ({ status, body, text, want }) => {
    answer(status, body, text);
    await expect(call('POST', '/api/v1/sessions', {})).rejects.toThrow(new Error(want));
  });
});

describe('LatestOnly', () => {
  test('an answer that arrives after a newer request was sent is discarded', async () => {
    const latest = new LatestOnly();
    let releaseSlow!: (v: string) => void;
    const slow = latest.run(() => new Promise<string>((r) => (releaseSlow = r)));
    const fast = latest.run(async () => 'new');
    expect(await fast).toEqual({ fresh: true, value: 'new' });
    releaseSlow('old');
    expect(await slow).toEqual({ fresh: false });
  });

  test('answers in order are all fresh', async () => {
    const latest = new LatestOnly();
    expect(await latest.run(async () => 1)).toEqual({ fresh: true, value: 1 });
    expect(await latest.run(async () => 2)).toEqual({ fresh: true, value: 2 });
  });
});
