// Cycling through lists for the next and previous hotkeys and menu commands.

/** The item after (or before) `current` in `list`, wrapping; the first one when `current` is not in it. */
export function cycle<T>(list: T[], current: T | undefined, step: 1 | -1): T | undefined {
  if (list.length === 0) return undefined;
  const at = current === undefined ? -1 : list.indexOf(current);
  if (at < 0) return step === 1 ? list[0] : list[list.length - 1];
  return list[(at + step + list.length) % list.length];
}

/** Workspace actions that only move the view: ignored while a text field (not a terminal) has the focus. */
export const navigationActions = new Set(['next-session', 'previous-session', 'next-tab', 'previous-tab', 'next-group', 'previous-group']);

/** Actions the workspace carries out; the others belong to the terminal view. */
export const workspaceActions = new Set([...navigationActions, 'new-session', 'close-session', 'new-group']);

export function inTextField(el: Element | null): boolean {
  if (!el || (el as HTMLElement).closest?.('.term-view')) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}

/**
 * The session to make active when the active one is no longer in `ids`: the nearest that was
 * before it in the previous order, else the nearest after it, else the first.
 */
export function activeAfterLeave(previous: string[], ids: string[], active: string | undefined): string | undefined {
  if (active !== undefined && ids.includes(active)) return active;
  const listed = new Set(ids);
  const at = active === undefined ? -1 : previous.indexOf(active);
  if (at >= 0) {
    for (let i = at - 1; i >= 0; i--) if (listed.has(previous[i])) return previous[i];
    for (let i = at + 1; i < previous.length; i++) if (listed.has(previous[i])) return previous[i];
  }
  return ids[0];
}
