import type { Session } from './types';

// The name a session goes by on tabs, pane heads and pickers.
export function displayName(s: Pick<Session, 'title' | 'kind' | 'url' | 'command'> & { liveTitle?: string }): string {
  if (s.title) return s.title;
  if (s.kind === 'browser') {
    if (s.liveTitle) return s.liveTitle;
    const host = hostOf(s.url);
    if (host) return host.replace(/^www\./, '');
    if (s.url) return s.url;
    return 'New tab';
  }
  return s.command;
}

function hostOf(url: string): string {
  if (!url) return '';
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}
