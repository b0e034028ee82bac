import { useEffect } from 'react';
import { bridge } from '../lib/bridge';
import { placements, type Viewport } from '../lib/placement';

function rectOf(el: Element) {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

/** The placement map of the page as it is now; empty while browser sessions are off. */
export function currentPlacements(enabled: boolean) {
  if (!enabled) return {};
  const viewports: Viewport[] = [...document.querySelectorAll<HTMLElement>('[data-browser-viewport]')].map((el) => ({
    id: el.dataset.browserViewport ?? '',
    url: el.dataset.url ?? '',
    groupId: el.dataset.group ?? '',
    rect: rectOf(el),
  }));
  const covers = [...document.querySelectorAll('[data-covering]')].map(rectOf);
  return placements(viewports, covers, { width: window.innerWidth, height: window.innerHeight });
}

// Keeps the desktop shell's native browser views over their viewports: after every render, on
// window and box resizes, and whenever a covering element comes or goes. A map is sent only when
// it differs from the last one sent.
let lastSent: string | undefined;

export function usePlacement(enabled: boolean, renderKey: unknown): void {
  useEffect(() => {
    const b = bridge();
    if (!b?.syncBrowserPanes) return;
    let frame = 0;
    const sync = () => {
      frame = 0;
      const map = currentPlacements(enabled);
      const text = JSON.stringify(map);
      if (text === lastSent) return;
      lastSent = text;
      b.syncBrowserPanes?.(map);
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(sync);
    };
    sync();
    const ro = new ResizeObserver(schedule);
    const observeViewports = () => document.querySelectorAll('[data-browser-viewport]').forEach((el) => ro.observe(el));
    observeViewports();
    const mo = new MutationObserver(() => {
      observeViewports();
      schedule();
    });
    mo.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-covering', 'hidden', 'class', 'style'] });
    window.addEventListener('resize', schedule);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      ro.disconnect();
      mo.disconnect();
      window.removeEventListener('resize', schedule);
    };
  }, [enabled, renderKey]);
}
