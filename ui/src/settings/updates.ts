import type { UpdateState } from '../lib/bridge';

export function versionLine(appVersion: string | undefined): string {
  return `Tolvane ${appVersion ? appVersion : 'development build'}`;
}

/** One line about the application's updates. */
export function updateText(s: UpdateState | undefined, hasUpdates: boolean): string {
  if (!hasUpdates) return 'Updates come with the desktop application.';
  if (!s) return 'Looking for the update state...';
  if (s.enabled === false) return 'Automatic updates are turned off for this installation.';
  switch (s.state) {
    case 'checking':
      return 'Checking for updates...';
    case 'downloading':
      return `Downloading ${s.version ? `version ${s.version}` : 'the update'}${Number.isFinite(s.percent) ? ` (${Math.round(s.percent!)}%)` : ''}...`;
    case 'ready':
      return `${s.version ? `Version ${s.version}` : 'An update'} is ready. It is installed when Tolvane restarts.`;
    default:
      return s.checkedAt ? `Up to date. Last checked ${new Date(s.checkedAt).toLocaleString()}.` : 'Up to date.';
  }
}
