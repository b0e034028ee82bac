import { announce, settingEvents, writeSetting } from './settings';
import { derivedColours, midnight, type Theme } from './themes';

export { themeById, themes, midnight, type Theme } from './themes';

let current: Theme = midnight;

export function currentTheme(): Theme {
  return current;
}

/** Paints the page with a theme, stores the choice and tells every terminal view its palette. */
export function applyTheme(t: Theme, store = true): void {
  current = t;
  const root = document.documentElement;
  for (const [k, v] of Object.entries({ ...t.ui, ...derivedColours(t) })) root.style.setProperty(k, v);
  root.style.colorScheme = t.light ? 'light' : 'dark';
  if (store) writeSetting('theme', t.id);
  announce(settingEvents.theme, { id: t.id, palette: t.terminal });
}

/** Calls `l` with the palette whenever the theme changes. */
export function onThemeChange(l: (t: Theme) => void): () => void {
  const h = () => l(current);
  window.addEventListener(settingEvents.theme, h);
  return () => window.removeEventListener(settingEvents.theme, h);
}
