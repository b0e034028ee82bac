import type { ITheme } from '@xterm/xterm';

export interface Theme {
  id: string;
  name: string;
  light?: boolean;
  ui: Record<string, string>;
  terminal: ITheme;
}

const uiKeys = ['--bg-base', '--bg-mantle', '--bg-elevated', '--surface0', '--surface1', '--overlay0', '--subtext0', '--subtext1', '--text', '--accent', '--green', '--yellow', '--red'] as const;
const ansi = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white', 'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite'] as const;

// A theme in the order of the keys above: 13 interface colours; background, foreground, cursor,
// selection; then the sixteen ANSI colours.
function theme(id: string, name: string, light: boolean, ui: string[], term: string[], colours: string[]): Theme {
  const t: ITheme = { background: term[0], foreground: term[1], cursor: term[2], selectionBackground: term[3], selectionForeground: term[1] };
  ansi.forEach((k, i) => ((t as Record<string, string>)[k] = colours[i]));
  const u: Record<string, string> = {};
  uiKeys.forEach((k, i) => (u[k] = ui[i]));
  return { id, name, ...(light ? { light: true } : {}), ui: u, terminal: t };
}

export const themes: Theme[] = [
  theme(
    'midnight', 'Midnight', false,
    ['#16161e', '#101014', '#1c1c26', '#24242f', '#32323f', '#4a4a5a', '#787890', '#9a9ab0', '#d4d4e0', '#7aa2f7', '#7ada8c', '#e0af68', '#f7768e'],
    ['#16161e', '#d4d4e0', '#c0caf5', '#32323f'],
    ['#32323f', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#a9b1d6', '#4a4a5a', '#ff7a93', '#b9f27c', '#ff9e64', '#7da6ff', '#bb9af7', '#0db9d7', '#d4d4e0'],
  ),
  theme(
    'graphite', 'Graphite', false,
    ['#1c1c1e', '#141415', '#232325', '#2c2c2f', '#3a3a3e', '#545459', '#8a8a90', '#aeaeb4', '#e3e3e6', '#8ab4f8', '#81c995', '#fdd663', '#f28b82'],
    ['#1c1c1e', '#e3e3e6', '#f2f2f4', '#3f4a5c'],
    ['#3a3a3e', '#f28b82', '#81c995', '#fdd663', '#8ab4f8', '#c58af9', '#78d9ec', '#c8c8cc', '#6e6e74', '#f6aea9', '#a8dab5', '#fde293', '#aecbfa', '#d7aefb', '#a1e4f2', '#f5f5f7'],
  ),
  theme(
    'paper', 'Paper', true,
    ['#fbfaf7', '#f1efe9', '#ffffff', '#e8e5dd', '#d9d5ca', '#b5b0a3', '#6c685f', '#55524a', '#26251f', '#2f62c8', '#2e7d32', '#9a6a00', '#c62828'],
    ['#fbfaf7', '#26251f', '#2f62c8', '#d6e2f7'],
    ['#26251f', '#c62828', '#2e7d32', '#8a5d00', '#2f62c8', '#8e3aa8', '#00796b', '#6c685f', '#55524a', '#b71c1c', '#1b5e20', '#6d4a00', '#1a4fb0', '#6a1b9a', '#00695c', '#3b3a33'],
  ),
  theme(
    'tokyo-night', 'Tokyo Night', false,
    ['#1a1b26', '#16161e', '#1f2335', '#292e42', '#3b4261', '#545c7e', '#737aa2', '#9aa5ce', '#c0caf5', '#7aa2f7', '#9ece6a', '#e0af68', '#f7768e'],
    ['#1a1b26', '#c0caf5', '#c0caf5', '#33467c'],
    ['#15161e', '#f7768e', '#9ece6a', '#e0af68', '#7aa2f7', '#bb9af7', '#7dcfff', '#a9b1d6', '#414868', '#ff899d', '#9fe044', '#faba4a', '#8db0ff', '#c7a9ff', '#a4daff', '#c0caf5'],
  ),
  theme(
    'mocha', 'Mocha', false,
    ['#1e1e2e', '#181825', '#24243a', '#313244', '#45475a', '#6c7086', '#a6adc8', '#bac2de', '#cdd6f4', '#89b4fa', '#a6e3a1', '#f9e2af', '#f38ba8'],
    ['#1e1e2e', '#cdd6f4', '#f5e0dc', '#45475a'],
    ['#45475a', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#bac2de', '#585b70', '#f38ba8', '#a6e3a1', '#f9e2af', '#89b4fa', '#f5c2e7', '#94e2d5', '#a6adc8'],
  ),
  theme(
    'latte', 'Latte', true,
    ['#eff1f5', '#e6e9ef', '#f7f8fa', '#ccd0da', '#bcc0cc', '#9ca0b0', '#6c6f85', '#5c5f77', '#4c4f69', '#1e66f5', '#40a02b', '#df8e1d', '#d20f39'],
    ['#eff1f5', '#4c4f69', '#dc8a78', '#ccd0da'],
    ['#5c5f77', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#acb0be', '#6c6f85', '#d20f39', '#40a02b', '#df8e1d', '#1e66f5', '#ea76cb', '#179299', '#bcc0cc'],
  ),
  theme(
    'nord', 'Nord', false,
    ['#2e3440', '#272c36', '#323947', '#3b4252', '#434c5e', '#4c566a', '#8a93a6', '#a7b0c0', '#d8dee9', '#88c0d0', '#a3be8c', '#ebcb8b', '#bf616a'],
    ['#2e3440', '#d8dee9', '#d8dee9', '#434c5e'],
    ['#3b4252', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#88c0d0', '#e5e9f0', '#4c566a', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#8fbcbb', '#eceff4'],
  ),
  theme(
    'dracula', 'Dracula', false,
    ['#282a36', '#21222c', '#2d2f3d', '#343746', '#44475a', '#6272a4', '#9ea8c7', '#bfc4d9', '#f8f8f2', '#bd93f9', '#50fa7b', '#f1fa8c', '#ff5555'],
    ['#282a36', '#f8f8f2', '#f8f8f2', '#44475a'],
    ['#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2', '#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff'],
  ),
  theme(
    'gruvbox', 'Gruvbox', false,
    ['#282828', '#1d2021', '#2e2c2b', '#3c3836', '#504945', '#665c54', '#a89984', '#bdae93', '#ebdbb2', '#fabd2f', '#b8bb26', '#fabd2f', '#fb4934'],
    ['#282828', '#ebdbb2', '#ebdbb2', '#504945'],
    ['#3c3836', '#cc241d', '#98971a', '#d79921', '#458588', '#b16286', '#689d6a', '#a89984', '#928374', '#fb4934', '#b8bb26', '#fabd2f', '#83a598', '#d3869b', '#8ec07c', '#ebdbb2'],
  ),
  theme(
    'solarized', 'Solarized', false,
    ['#002b36', '#00212b', '#073642', '#0a3d4a', '#1c4f5c', '#3d6370', '#7f9396', '#93a1a1', '#c5cfcf', '#268bd2', '#859900', '#b58900', '#dc322f'],
    ['#002b36', '#c5cfcf', '#93a1a1', '#0f4b5a'],
    ['#073642', '#dc322f', '#859900', '#b58900', '#268bd2', '#d33682', '#2aa198', '#eee8d5', '#586e75', '#cb4b16', '#93a900', '#c99b1a', '#6c9fd8', '#6c71c4', '#4cbdb3', '#fdf6e3'],
  ),
  theme(
    'one-dark', 'One Dark', false,
    ['#282c34', '#21252b', '#2c313a', '#323842', '#3e4451', '#5c6370', '#8b929e', '#abb2bf', '#d7dae0', '#61afef', '#98c379', '#e5c07b', '#e06c75'],
    ['#282c34', '#d7dae0', '#528bff', '#3e4451'],
    ['#3f4451', '#e06c75', '#98c379', '#e5c07b', '#61afef', '#c678dd', '#56b6c2', '#abb2bf', '#5c6370', '#ef7b84', '#a9d48a', '#f0cb8c', '#75bfff', '#d68aec', '#6cc8d4', '#e6e9ef'],
  ),
  theme(
    'synthwave', 'Synthwave', false,
    ['#262335', '#1e1a2d', '#2b2640', '#34294f', '#443a63', '#5d5387', '#9d8fc0', '#bdb0dc', '#f2eefc', '#ff7edb', '#72f1b8', '#fede5d', '#fe4450'],
    ['#262335', '#f2eefc', '#ff7edb', '#463465'],
    ['#34294f', '#fe4450', '#72f1b8', '#fede5d', '#36f9f6', '#ff7edb', '#03edf9', '#e0dfe8', '#6d6192', '#ff5e68', '#8ef5c7', '#fff08c', '#6bfbf8', '#ff9be4', '#50f2ff', '#ffffff'],
  ),
];

export const midnight = themes[0];

export function themeById(id: string | undefined): Theme {
  return themes.find((t) => t.id === id) ?? midnight;
}

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

/** WCAG relative luminance of a #rrggbb colour. */
export function luminance(hex: string): number {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => channel(parseInt(h, 16)));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const x = luminance(a);
  const y = luminance(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/** The four colours every theme derives from its own. */
export function derivedColours(t: Theme): Record<string, string> {
  const accent = t.ui['--accent'];
  const mantle = t.ui['--bg-mantle'];
  return {
    '--hover': t.light ? 'rgba(0, 0, 0, 0.04)' : 'rgba(255, 255, 255, 0.035)',
    '--selected': t.light ? 'rgba(0, 0, 0, 0.07)' : 'rgba(255, 255, 255, 0.06)',
    '--info': accent,
    '--on-accent': contrast('#ffffff', accent) > contrast(mantle, accent) ? '#ffffff' : mantle,
  };
}
