// One place for everything an object holds until it goes away: timers, listeners, observers,
// subscriptions and owned objects are registered where they are made, and one dispose() releases
// them all, so a new resource cannot be forgotten at the end.

export interface Disposable {
  dispose(): void;
}

export type Release = () => void;

function releaseOf(r: Disposable | Release): Release {
  return typeof r === 'function' ? r : () => r.dispose();
}

/**
 * A timeout that can be started again and again; starting it replaces what it was waiting for.
 * Made by `Disposables.timer()`: once the store is disposed it is cancelled and never starts again.
 */
export class Timer {
  private handle: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly ended: () => boolean) {}

  start(fn: () => void, ms: number): void {
    this.cancel();
    if (this.ended()) return;
    this.handle = setTimeout(() => {
      this.handle = undefined;
      fn();
    }, ms);
  }

  cancel(): void {
    if (this.handle !== undefined) clearTimeout(this.handle);
    this.handle = undefined;
  }

  get pending(): boolean {
    return this.handle !== undefined;
  }
}

/** Releases what it holds in the reverse order of registration, once. */
export class Disposables implements Disposable {
  private releases: Release[] = [];
  private ended = false;

  get disposed(): boolean {
    return this.ended;
  }

  /** Holds `r` until dispose; when the store is already disposed, releases it at once. */
  add<T extends Disposable | Release>(r: T): T {
    if (this.ended) releaseOf(r)();
    else this.releases.push(releaseOf(r));
    return r;
  }

  /** Listens on `target` until dispose. */
  listen(target: EventTarget, type: string, handler: EventListenerOrEventListenerObject, options?: AddEventListenerOptions): void {
    if (this.ended) return;
    target.addEventListener(type, handler, options);
    this.add(() => target.removeEventListener(type, handler, options));
  }

  /** A restartable timeout, cancelled on dispose. */
  timer(): Timer {
    const t = new Timer(() => this.ended);
    this.add(() => t.cancel());
    return t;
  }

  /** Calls `fn` every `ms` until dispose. */
  interval(fn: () => void, ms: number): void {
    if (this.ended) return;
    const handle = setInterval(fn, ms);
    this.add(() => clearInterval(handle));
  }

  dispose(): void {
    if (this.ended) return;
    this.ended = true;
    const all = this.releases;
    this.releases = [];
    for (let i = all.length - 1; i >= 0; i--) all[i]();
  }
}
