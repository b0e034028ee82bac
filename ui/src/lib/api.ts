import type { Group, Layout, Session, Snippet } from './types';

// Calls the service on the page's own origin; the access cookie goes with every request.
export async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status < 200 || res.status > 299) {
    let message = res.statusText;
    try {
      const j = (await res.json()) as { error?: unknown };
      if (j && typeof j.error === 'string' && j.error !== '') message = j.error;
    } catch {
      // Not JSON: the status text stands.
    }
    throw new Error(`${method} ${path}: ${message}`);
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

export interface NewTerminal {
  title: string;
  command: string;
  work_dir: string;
  group_id: string;
  env_vars: string;
  notes: string;
  cols?: number;
  rows?: number;
}

export type GroupFields = Pick<Group, 'name' | 'color' | 'work_dir' | 'env_vars'>;
export type SnippetFields = Pick<Snippet, 'title' | 'description' | 'instructions'>;

const base = '/api/v1';

export const api = {
  listSessions: () => call<Session[]>('GET', `${base}/sessions`),
  createSession: (body: NewTerminal | Record<string, unknown>) => call<Session>('POST', `${base}/sessions`, body),
  updateSession: (id: string, fields: Partial<Pick<Session, 'title' | 'group_id' | 'notes' | 'url'>>) =>
    call<Session>('PUT', `${base}/sessions/${id}`, fields),
  deleteSession: (id: string) => call<void>('DELETE', `${base}/sessions/${id}`),
  reorderSessions: (ids: string[]) => call<unknown>('PUT', `${base}/sessions/reorder`, { ids }),
  interruptSession: (id: string) => call<unknown>('POST', `${base}/sessions/${id}/interrupt`),
  saveSnapshot: (id: string, screen: string) => call<unknown>('PUT', `${base}/sessions/${id}/snapshot`, { screen }),

  listGroups: () => call<Group[]>('GET', `${base}/groups`),
  createGroup: (g: GroupFields) => call<Group>('POST', `${base}/groups`, g),
  updateGroup: (id: string, g: GroupFields) => call<Group>('PUT', `${base}/groups/${id}`, g),
  deleteGroup: (id: string) => call<void>('DELETE', `${base}/groups/${id}`),

  listLayouts: () => call<Layout[]>('GET', `${base}/layouts`),
  createLayout: (l: Pick<Layout, 'name' | 'template' | 'cols' | 'rows'>) =>
    call<Layout>('POST', `${base}/layouts`, { ...l, slots: '{}' }),
  updateLayout: (id: string, l: Partial<Pick<Layout, 'name' | 'template' | 'cols' | 'rows' | 'slots'>>) =>
    call<Layout>('PUT', `${base}/layouts/${id}`, l),
  deleteLayout: (id: string) => call<void>('DELETE', `${base}/layouts/${id}`),

  listSnippets: () => call<Snippet[]>('GET', `${base}/snippets`),
  createSnippet: (s: SnippetFields) => call<Snippet>('POST', `${base}/snippets`, s),
  updateSnippet: (id: string, s: SnippetFields) => call<Snippet>('PUT', `${base}/snippets/${id}`, s),
  deleteSnippet: (id: string) => call<void>('DELETE', `${base}/snippets/${id}`),
};

export const pollEveryMs = 2000;
