import { useEffect, useRef, useState } from 'react';
import type { TerminalController } from './controller';

interface Props {
  ctl: TerminalController;
  matches?: { index: number; count: number };
  /** Changes each time the find hotkey is pressed. */
  request?: number;
}

// Find in the terminal, scrollback included: Enter next, Shift+Enter previous, Escape closes.
export function SearchBar({ ctl, matches, request }: Props) {
  const field = useRef<HTMLInputElement>(null);
  const [text, setText] = useState('');

  // Opening the bar, and the find hotkey while it is open, put the focus in the field.
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [request]);

  const count = matches ?? { index: 0, count: 0 };
  return (
    <div className="term-search" role="search">
      <input
        ref={field}
        type="text"
        placeholder="Find"
        aria-label="Find"
        value={text}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
          ctl.find(e.target.value, false, true);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            ctl.find(text, e.shiftKey);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            ctl.closeSearch();
          }
        }}
      />
      <span className="term-search-count" aria-live="polite">
        {count.index}/{count.count}
      </span>
      <button type="button" aria-label="Previous match" title="Previous match (Shift+Enter)" onClick={() => ctl.find(text, true)}>
        ↑
      </button>
      <button type="button" aria-label="Next match" title="Next match (Enter)" onClick={() => ctl.find(text, false)}>
        ↓
      </button>
      <button type="button" aria-label="Close" title="Close (Escape)" onClick={() => ctl.closeSearch()}>
        ×
      </button>
    </div>
  );
}
