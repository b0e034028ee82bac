// Which terminal views stay mounted: most recently used last, at most `max`, never dropping one
// that is pinned (active or in a pane on screen).
export const maxMountedViews = 10;

export function touchMounted(mounted: string[], ids: string[], pinned: Set<string>, max = maxMountedViews): string[] {
  const next = mounted.filter((id) => !ids.includes(id));
  next.push(...ids);
  let excess = next.length - max;
  for (let i = 0; i < next.length && excess > 0; ) {
    if (!pinned.has(next[i])) {
      next.splice(i, 1);
      excess--;
    } else i++;
  }
  return next;
}

export function keepListed(mounted: string[], listed: Set<string>): string[] {
  const next = mounted.filter((id) => listed.has(id));
  return next.length === mounted.length ? mounted : next;
}
