import type { Bounds, Placement } from './bridge';

export interface Viewport {
  id: string;
  url: string;
  groupId: string;
  rect: Bounds;
}

function overlaps(a: Bounds, b: Bounds): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/**
 * Where the desktop shell puts its native browser views: each viewport that is on screen, at
 * least a pixel each way, and under no covering element (a native view would hide it).
 */
export function placements(viewports: Viewport[], covers: Bounds[], screen: { width: number; height: number }): Record<string, Placement> {
  const out: Record<string, Placement> = {};
  const page = { x: 0, y: 0, width: screen.width, height: screen.height };
  for (const v of viewports) {
    const r = { x: Math.round(v.rect.x), y: Math.round(v.rect.y), width: Math.round(v.rect.width), height: Math.round(v.rect.height) };
    if (r.width < 1 || r.height < 1 || !overlaps(r, page)) continue;
    if (covers.some((c) => c.width > 0 && c.height > 0 && overlaps(r, c))) continue;
    out[v.id] = { url: v.url, groupId: v.groupId, bounds: r };
  }
  return out;
}
