// What the browser pane's address field does with typed text: open it as an address, or search.

export const searchEngines: { key: string; label: string; address: string }[] = [
  { key: 'google', label: 'Google', address: 'https://www.google.com/search?q=%s' },
  { key: 'duckduckgo', label: 'DuckDuckGo', address: 'https://duckduckgo.com/?q=%s' },
  { key: 'bing', label: 'Bing', address: 'https://www.bing.com/search?q=%s' },
  { key: 'brave', label: 'Brave', address: 'https://search.brave.com/search?q=%s' },
  { key: 'startpage', label: 'Startpage', address: 'https://www.startpage.com/do/search?query=%s' },
];

export function searchURL(engine: string, text: string): string {
  const e = searchEngines.find((s) => s.key === engine) ?? searchEngines[0];
  return e.address.replace('%s', encodeURIComponent(text));
}

const asTyped = /^([a-z][a-z0-9+.-]*:\/\/|about:|file:|data:|view-source:)/i;
const otherSchemes = /^(chrome:)/i;
const localhost = /^localhost([:/].*)?$/i;
const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(:\d+)?([/?#].*)?$/;
const dottedName = /^[^\s./:?#]+\.[^\s]+$/;

/** Whether trimmed text without white space reads as an address. */
export function isAddress(text: string): boolean {
  if (text === '' || /\s/.test(text)) return false;
  if (asTyped.test(text) || otherSchemes.test(text) || localhost.test(text)) return true;
  const m = ipv4.exec(text);
  if (m && [m[1], m[2], m[3], m[4]].every((n) => Number(n) <= 255)) return true;
  return dottedName.test(text);
}

/** The URL to open for what was typed in the address field. */
export function addressToURL(typed: string, engine: string): string {
  const text = typed.trim();
  if (isAddress(text)) return asTyped.test(text) ? text : `https://${text}`;
  return searchURL(engine, text);
}

/** Bytes as B under 1024, whole KB under 1048576, else MB with one decimal. */
export function byteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}
