// The clipboard: the desktop shell's when there is one, else the browser's (the page is on a
// loopback address, which browsers treat as secure). A refusal is reported in plain words.
import { bridge } from '../lib/bridge';

export const clipboardRefused = 'The browser did not allow access to the clipboard';

function refusal(err: unknown): Error {
  const why = err instanceof Error && err.message ? `: ${err.message}` : '.';
  return new Error(`${clipboardRefused}${why}`);
}

export async function writeClipboardText(text: string): Promise<void> {
  const b = bridge();
  if (b) {
    b.writeClipboard?.(text);
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch (err) {
    throw refusal(err);
  }
}

export async function readClipboardText(): Promise<string> {
  const b = bridge();
  if (b) return (await b.readClipboard?.()) ?? '';
  try {
    return await navigator.clipboard.readText();
  } catch (err) {
    throw refusal(err);
  }
}
