// Browsers allow only a handful of WebGL contexts per page and drop the oldest silently beyond
// that, so views share a small budget: the least recently shown view gives its context up first.
export const maxWebglContexts = 4;

export interface WebglHolder {
  /** Gives the context up; the view falls back to the DOM renderer. */
  release(): void;
}

const order: WebglHolder[] = [];

/** Marks the holder as just shown; beyond the budget the least recently shown gives its context up. */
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

let software: boolean | undefined;

/**
 * True when the page's WebGL is drawn by the CPU (no GPU, as on headless machines): there it is
 * several times slower than the DOM renderer, so views keep the DOM renderer.
 */
export function webglIsSoftware(): boolean {
  if (software !== undefined) return software;
  software = true;
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl2');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const renderer = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
      software = /swiftshader|llvmpipe|software/i.test(renderer);
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
  } catch {
    software = true;
  }
  return software;
}
