// "Copy Clean": text that the terminal wrapped at its width or framed with box bars, turned back
// into the plain text the program meant.

const trailingSpace = /[\s\u00a0]+$/u;
const leftBar = /^[│┃║] ?/u;
const rightBar = /[ \u00a0]*[│┃║]$/u;
const joinableEnd = /[\p{L}\p{N}.,:!?'"`’”)\]%]$/u;

// A line that begins like one of these starts something of its own and is never joined on.
const ownLineStarts = [
  /^(?:[-*+•●○◦‣▪⏺›»>] |\d{1,3}[.)] )/u, // list item
  /^#{1,6} /, // heading
  /^```/, // code fence
  /^[\u2500-\u257f]/u, // box drawing
  /^[$%#] /, // prompt
  /^\d{4}-\d{2}-\d{2}/, // date
  /^\d{1,2}:\d{2}:\d{2}/, // time
  /^[A-Z][a-z]{2} +\d{1,2} +\d{1,2}:\d{2}:\d{2}/, // syslog date
  /^\[/,
  /^(?:TRACE|DEBUG|INFO|NOTICE|WARN|WARNING|ERROR|ERR|CRIT|FATAL) /,
  /^\S+:\d+:/, // file, line and column
];

const len = (s: string) => [...s].length;
const indentOf = (s: string) => /^[ \t]*/.exec(s)![0].length;

function startsOwnLine(line: string): boolean {
  const t = line.trimStart();
  return ownLineStarts.some((r) => r.test(t));
}

export function cleanCopy(text: string, cols: number): string {
  // 1. Lines without trailing blanks.
  let lines = text.split(/\r?\n/).map((l) => l.replace(trailingSpace, ''));
  const raw = lines;

  // 2. Box bars down the left and the right of every line.
  const nonEmpty = () => lines.filter((l) => l !== '');
  if (nonEmpty().length >= 2 && nonEmpty().every((l) => leftBar.test(l))) {
    lines = lines.map((l) => (l === '' ? l : l.replace(leftBar, '')));
  }
  if (nonEmpty().length >= 2 && nonEmpty().every((l) => rightBar.test(l))) {
    lines = lines.map((l) => (l === '' ? l : l.replace(rightBar, '').replace(trailingSpace, '')));
  }

  // 3. The indentation every line shares.
  const ne = nonEmpty();
  if (ne.length) {
    const shared = Math.min(...ne.map(indentOf));
    if (shared > 0) lines = lines.map((l) => l.slice(Math.min(shared, indentOf(l))));
  }

  // 4. Joining is tried only for text that looks wrapped.
  const L = Math.max(0, ...lines.map(len));
  const rawLongest = Math.max(0, ...raw.map(len));
  const reachesWidth = rawLongest >= cols - Math.min(20, cols / 4);
  const nearLongest = lines.filter((l) => l !== '' && L - len(l) <= 20).length;
  const wrapped = reachesWidth || (nearLongest >= 2 && L >= 40);

  // 5. A line continues the previous one when its first word would not have fitted there.
  let out: string[] = [];
  if (wrapped) {
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const prev = i > 0 ? lines[i - 1] : undefined;
      if (prev !== undefined && prev !== '' && line !== '' && out.length) {
        const firstWord = line.trimStart().split(/\s/)[0];
        const room = L - len(prev);
        if (room <= len(firstWord) && joinableEnd.test(prev) && !startsOwnLine(line)) {
          out[out.length - 1] += ' ' + line.trimStart();
          continue;
        }
      }
      out.push(line);
    }
  } else out = lines;

  // 6. A prompt sign in front of a command.
  return out.map((l) => l.replace(/^[$!] (?=\S)/, '')).join('\n');
}
