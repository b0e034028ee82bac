// Browsers allow only a handful of WebGL contexts per page and drop the oldest silently beyond
// that, so views share a small budget: the least recently shown view gives its context up first.
export const maxWebglContexts = 4;

export interface WebglHolder {
  /** Gives the context up; the view falls back to the DOM renderer. */
  release(): void;
}

const order: WebglHolder[] = [];

/** Marks the holder as just shown; returns false when it should not hold a context. */
export function acquireWebgl(h: WebglHolder): void {
  const i = order.indexOf(h);
  if (i >= 0) order.splice(i, 1);
  order.push(h);
  while (order.length > maxWebglContexts) order.shift()!.release();
}

export function dropWebgl(h: WebglHolder): void {
  const i = order.indexOf(h);
  if (i >= 0) order.splice(i, 1);
}

export function webglHolders(): number {
  return order.length;
}
