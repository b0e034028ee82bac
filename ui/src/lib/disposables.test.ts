import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Disposables } from './disposables';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('Disposables', () => {
  test('releases everything once, newest first, and at once what comes after the end', () => {
    const d = new Disposables();
    const order: string[] = [];
    d.add(() => order.push('first'));
    d.add({ dispose: () => order.push('object') });
    d.add(() => order.push('last'));
    d.dispose();
    d.dispose();
    expect(order).toEqual(['last', 'object', 'first']);
    expect(d.disposed).toBe(true);
    d.add(() => order.push('late'));
    expect(order).toEqual(['last', 'object', 'first', 'late']);
  });

  test('a listener hears events until the end, and none is added after it', () => {
    const d = new Disposables();
    const target = new EventTarget();
    let heard = 0;
    d.listen(target, 'ping', () => heard++);
    target.dispatchEvent(new Event('ping'));
    d.dispose();
    target.dispatchEvent(new Event('ping'));
    d.listen(target, 'ping', () => heard++);
    target.dispatchEvent(new Event('ping'));
    expect(heard).toBe(1);
  });

  test('a timer started again waits anew and runs once; the end cancels it and keeps it from starting', () => {
    const d = new Disposables();
    const t = d.timer();
    const runs: string[] = [];
    t.start(() => runs.push('a'), 100);
    vi.advanceTimersByTime(60);
    t.start(() => runs.push('b'), 100);
    vi.advanceTimersByTime(60);
    expect(runs).toEqual([]);
    expect(t.pending).toBe(true);
    vi.advanceTimersByTime(40);
    expect(runs).toEqual(['b']);
    expect(t.pending).toBe(false);

    t.start(() => runs.push('c'), 100);
    d.dispose();
    t.start(() => runs.push('d'), 100);
    vi.advanceTimersByTime(1000);
    expect(runs).toEqual(['b']);
    expect(t.pending).toBe(false);
  });

  test('an interval runs until the end', () => {
    const d = new Disposables();
    let ticks = 0;
    d.interval(() => ticks++, 10);
    vi.advanceTimersByTime(35);
    d.dispose();
    vi.advanceTimersByTime(100);
    expect(ticks).toBe(3);
  });
});
