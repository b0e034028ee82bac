// The release notes shown under Settings, Changelog. In a change's paragraphs, `backquoted` text
// is code and **double-asterisk** text is bold.

export interface Release {
  version: string;
  date: string;
  sections: { title: string; changes: string[][] }[];
}

export const releases: Release[] = [
  {
    version: '0.4.0',
    date: '2026-12-16',
    sections: [
      {
        title: 'New',
        changes: [
          ['**Settings** in one place: themes, terminal, notifications, hotkeys, experimental features, browser sessions and updates.'],
          ['Twelve colour themes, from **Midnight** to **Synthwave**, each checked for readable text.'],
          ['Hotkeys can be recorded anew. Combinations that a shell or your browser keeps for itself are pointed out before you lose them.'],
          ['Browser sessions (experimental) show web pages beside your terminals, with their own toolbar, find bar and downloads.'],
        ],
      },
      {
        title: 'Fixed',
        changes: [
          ['A browser session no longer starts a login shell under its name; the service refuses a terminal for it.'],
          ['In a plain browser on Linux or Windows the default hotkeys use `Ctrl` and `Alt`, which the page actually receives.'],
          ['Sessions you have looked at stay acknowledged after a reload, instead of all reading "Needs you".'],
        ],
      },
    ],
  },
  {
    version: '0.3.0',
    date: '2026-11-02',
    sections: [
      {
        title: 'New',
        changes: [
          ['Terminals survive a restart of the service: they run in `holdfast`, which keeps their history.', 'A view that reconnects carries on where it left off.'],
          ['Agents drive other sessions through `tolvane-mcp`.'],
        ],
      },
    ],
  },
];

export type Span = { kind: 'text' | 'code' | 'bold'; text: string };

/** Splits a paragraph into plain, code and bold spans; an unclosed marker stays as text. */
export function inlineSpans(p: string): Span[] {
  const out: Span[] = [];
  let text = '';
  let i = 0;
  const flush = () => {
    if (text) out.push({ kind: 'text', text });
    text = '';
  };
  while (i < p.length) {
    if (p[i] === '`') {
      const end = p.indexOf('`', i + 1);
      if (end > i + 1) {
        flush();
        out.push({ kind: 'code', text: p.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (p.startsWith('**', i)) {
      const end = p.indexOf('**', i + 2);
      if (end > i + 2) {
        flush();
        out.push({ kind: 'bold', text: p.slice(i + 2, end) });
        i = end + 2;
        continue;
      }
    }
    text += p[i];
    i++;
  }
  flush();
  return out;
}
