import { useEffect, useState } from 'react';
import type { TerminalController } from './controller';

export const followCheckMs = 250;

export function followText(n: number): string {
  return `↓ ${n} new ${n === 1 ? 'line' : 'lines'}`;
}

// Shown while the view is scrolled back: how much output is below, and a way back down.
export function FollowButton({ ctl }: { ctl: TerminalController }) {
  const [below, setBelow] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setBelow(ctl.linesBelow()), followCheckMs);
    return () => clearInterval(t);
  }, [ctl]);
  if (below <= 0) return null;
  return (
    <button type="button" className="term-follow" onClick={() => ctl.followOutput()}>
      {followText(below)}
    </button>
  );
}
