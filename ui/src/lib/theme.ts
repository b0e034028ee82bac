import type { ITheme } from '@xterm/xterm';
import { writeSetting } from './settings';

export interface Theme {
  id: string;
  name: string;
  scheme: 'dark' | 'light';
  ui: Record<string, string>;
  terminal: ITheme;
}

export const midnight: Theme = {
  id: 'midnight',
  name: 'Midnight',
  scheme: 'dark',
  ui: {
    '--bg-base': '#16161e',
    '--bg-mantle': '#101014',
    '--bg-elevated': '#1c1c26',
    '--surface0': '#24242f',
    '--surface1': '#32323f',
    '--overlay0': '#4a4a5a',
    '--subtext0': '#787890',
    '--subtext1': '#9a9ab0',
    '--text': '#d4d4e0',
    '--accent': '#7aa2f7',
    '--green': '#7ada8c',
    '--yellow': '#e0af68',
    '--red': '#f7768e',
  },
  terminal: {
    background: '#16161e',
    foreground: '#d4d4e0',
    cursor: '#c0caf5',
    selectionBackground: '#32323f',
    selectionForeground: '#d4d4e0',
    black: '#32323f',
    red: '#f7768e',
    green: '#9ece6a',
    yellow: '#e0af68',
    blue: '#7aa2f7',
    magenta: '#bb9af7',
    cyan: '#7dcfff',
    white: '#a9b1d6',
    brightBlack: '#4a4a5a',
    brightRed: '#ff7a93',
    brightGreen: '#b9f27c',
    brightYellow: '#ff9e64',
    brightBlue: '#7da6ff',
    brightMagenta: '#bb9af7',
    brightCyan: '#0db9d7',
    brightWhite: '#d4d4e0',
  },
};

export const themes: Theme[] = [midnight];

let current: Theme = midnight;
const listeners = new Set<(t: Theme) => void>();

export function currentTheme(): Theme {
  return current;
}

export function themeById(id: string | undefined): Theme {
  return themes.find((t) => t.id === id) ?? midnight;
}

/** Paints the page with a theme and tells every terminal view about its palette. */
export function applyTheme(t: Theme, store = true): void {
  current = t;
  const root = document.documentElement;
  for (const [k, v] of Object.entries(t.ui)) root.style.setProperty(k, v);
  root.style.colorScheme = t.scheme;
  if (store) writeSetting('theme', t.id);
  for (const l of listeners) l(t);
}

export function onThemeChange(l: (t: Theme) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
