// Environment text is one KEY=VALUE per line. Later texts override earlier ones key by key, while
// the order in which keys first appeared is kept so the result reads like the inputs.
export function mergeEnvText(...texts: (string | undefined | null)[]): string {
  const order: string[] = [];
  const lines = new Map<string, string>();
  for (const text of texts) {
    if (!text) continue;
    for (const raw of text.split(/\r?\n/)) {
      const line = raw.trim();
      const eq = line.indexOf('=');
      if (line === '' || eq < 0) continue;
      const key = line.slice(0, eq);
      if (!lines.has(key)) order.push(key);
      lines.set(key, line);
    }
  }
  return order.map((k) => lines.get(k)!).join('\n');
}
