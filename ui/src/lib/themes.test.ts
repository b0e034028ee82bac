import { describe, expect, test } from 'vitest';
import { contrast, derivedColours, themeById, themes } from './themes';

describe('themes', () => {
  test('twelve, with unique ids, in the order of the list', () => {
    expect(themes.map((t) => t.id)).toEqual([
      'midnight', 'graphite', 'paper', 'tokyo-night', 'mocha', 'latte', 'nord', 'dracula', 'gruvbox', 'solarized', 'one-dark', 'synthwave',
    ]);
    expect(themes.filter((t) => t.light).map((t) => t.id)).toEqual(['paper', 'latte']);
  });

  test.each(themes.map((t) => [t.name, t] as const))('%s keeps text readable (WCAG AA 4.5:1)', (_, t) => {
    expect(contrast(t.ui['--text'], t.ui['--bg-base'])).toBeGreaterThanOrEqual(4.5);
    expect(contrast(t.terminal.foreground!, t.terminal.background!)).toBeGreaterThanOrEqual(4.5);
    // The selection keeps the foreground colour, so it must stay readable on the selection too.
    expect(contrast(t.terminal.foreground!, t.terminal.selectionBackground!)).toBeGreaterThanOrEqual(3);
    expect(Object.keys(t.ui)).toHaveLength(13);
    for (const k of ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white', 'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite']) {
      expect((t.terminal as Record<string, string>)[k]).toMatch(/^#[0-9a-f]{6}$/);
    }
  });

  test('an unknown id is Midnight', () => {
    expect(themeById('nope').id).toBe('midnight');
    expect(themeById(undefined).id).toBe('midnight');
  });

  test.each([
    ['#ffffff', '#000000', 21],
    ['#777777', '#ffffff', 4.48],
    ['#767676', '#ffffff', 4.54],
  ])('contrast of %s on %s is %f', (a, b, want) => {
    expect(contrast(a, b)).toBeCloseTo(want, 1);
  });

  test('derived colours: hover and selection by lightness, on-accent by contrast', () => {
    const m = derivedColours(themeById('midnight'));
    expect(m['--hover']).toBe('rgba(255, 255, 255, 0.035)');
    expect(m['--info']).toBe('#7aa2f7');
    // The light blue accent reads better with the dark mantle than with white.
    expect(m['--on-accent']).toBe('#101014');
    const p = derivedColours(themeById('paper'));
    expect(p['--selected']).toBe('rgba(0, 0, 0, 0.07)');
    expect(p['--on-accent']).toBe('#ffffff');
  });
});
