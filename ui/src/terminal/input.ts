// The terminal view's input layer: what keys, pastes and drops send to the session, the view's
// own hotkeys, copying out (exactly or clean), and links.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { bridge, platform } from '../lib/bridge';
import { currentHotkeys, recordingHotkey } from '../lib/hotkeyStore';
import { flag } from '../lib/settings';
import { cleanCopy } from '../input/cleanCopy';
import { decideKey, dropQueryReplies } from '../input/keys';
import { dropText } from '../input/paths';
import { RevisionFilter, rebuildWithinMs } from '../input/revision';
import { readClipboardText, writeClipboardText } from './clipboard';
import { enableLinks, watchLinkModifier, type HoveredLink } from './links';

export interface InputHooks {
  /** Sends typed bytes to the session. */
  send(bytes: Uint8Array): void;
  openSearch(): void;
  /** Something the user should read, such as a refused clipboard. */
  notice(text: string): void;
}

function touchDevice(): boolean {
  return (typeof navigator !== 'undefined' && navigator.maxTouchPoints > 0) || (typeof window !== 'undefined' && 'ontouchstart' in window);
}

export class TerminalInput {
  private readonly revision = touchDevice() ? new RevisionFilter() : undefined;
  private revisionTimer: ReturnType<typeof setTimeout> | undefined;
  // Set while a key that must never reach the session is being handled by the terminal.
  private withholding = false;
  private links: IDisposable | undefined;
  /** The link under the mouse, for the context menu. */
  hovered: HoveredLink | undefined;
  private readonly encoder = new TextEncoder();

  constructor(
    private readonly term: Terminal,
    private readonly hooks: InputHooks,
  ) {
    term.attachCustomKeyEventHandler((e) => this.onKey(e));
    term.onData((d) => this.onData(d));
    watchLinkModifier();
    this.applyLinkSetting();
  }

  dispose(): void {
    if (this.revisionTimer !== undefined) clearTimeout(this.revisionTimer);
    this.links?.dispose();
    this.links = undefined;
  }

  applyLinkSetting(): void {
    const on = flag('terminalLinksEnabled');
    if (on && !this.links) this.links = enableLinks(this.term, (l) => (this.hovered = l));
    else if (!on && this.links) {
      this.links.dispose();
      this.links = undefined;
      this.hovered = undefined;
    }
  }

  private sendText(text: string): void {
    if (text !== '') this.hooks.send(this.encoder.encode(text));
  }

  // ---- keys

  private onKey(e: KeyboardEvent): boolean {
    if (e.type !== 'keydown') return !this.withholding;
    if (recordingHotkey()) return false;
    const d = decideKey(e, {
      hotkeys: currentHotkeys(),
      platform: platform(),
      applicationCursor: this.term.modes.applicationCursorKeysMode,
      hasSelection: this.term.hasSelection(),
    });
    switch (d.kind) {
      case 'pass':
        return true;
      case 'hotkey':
        e.preventDefault();
        this.hotkey(d.action);
        return false;
      case 'send':
        e.preventDefault();
        this.sendKey(d.data);
        return false;
      case 'withhold':
        if (d.keep) {
          e.preventDefault();
          return false;
        }
        // The terminal may still act on it (select all, a native paste), but what it would type
        // for the key itself is dropped.
        this.withholding = true;
        setTimeout(() => (this.withholding = false), 0);
        return true;
    }
  }

  private sendKey(data: string): void {
    if (this.revision) {
      this.sendText(this.revision.flush());
      this.revision.reset();
    }
    // Typing brings the view back to the prompt, as the terminal itself would.
    this.term.scrollToBottom();
    this.term.clearSelection();
    this.sendText(data);
  }

  private hotkey(action: string): void {
    switch (action) {
      case 'find':
        this.hooks.openSearch();
        return;
      case 'copy':
        void this.copy(flag('copyCleanByDefault'));
        this.term.clearSelection();
        return;
      case 'paste':
        void this.pasteClipboard();
        return;
      case 'follow-output':
        this.term.scrollToBottom();
        return;
      case 'scroll-page-up':
        this.term.scrollPages(-1);
        return;
      case 'scroll-page-down':
        this.term.scrollPages(1);
        return;
    }
  }

  // ---- typed text and pastes

  private onData(d: string): void {
    if (this.withholding) return;
    let text = dropQueryReplies(d);
    if (text === '') return;
    if (this.revision) {
      text = this.revision.push(text, performance.now());
      this.scheduleRevisionFlush();
    }
    this.sendText(text);
  }

  private scheduleRevisionFlush(): void {
    if (this.revisionTimer !== undefined) clearTimeout(this.revisionTimer);
    this.revisionTimer = undefined;
    if (!this.revision?.holding) return;
    this.revisionTimer = setTimeout(() => {
      this.revisionTimer = undefined;
      this.sendText(this.revision?.flush() ?? '');
    }, rebuildWithinMs + 10);
  }

  /** Pastes through the terminal: line feeds become carriage returns, bracketed when asked for. */
  paste(text: string): void {
    if (text !== '') this.term.paste(text);
  }

  async pasteClipboard(): Promise<void> {
    try {
      this.paste(await readClipboardText());
    } catch (err) {
      this.hooks.notice((err as Error).message);
    }
  }

  // ---- copying

  selectionText(clean: boolean): string {
    const text = this.term.getSelection();
    return clean ? cleanCopy(text, this.term.cols) : text;
  }

  async copy(clean: boolean): Promise<void> {
    const text = this.selectionText(clean);
    if (text === '') return;
    await this.copyText(text);
  }

  async copyText(text: string): Promise<void> {
    try {
      await writeClipboardText(text);
    } catch (err) {
      this.hooks.notice((err as Error).message);
    }
  }

  // ---- dropped files

  async drop(data: DataTransfer): Promise<void> {
    const files = [...data.files];
    if (files.length) {
      const resolve = bridge()?.resolveDropPaths;
      if (!resolve) {
        this.hooks.notice('Only the Tolvane app can tell where dropped files are; this browser keeps their paths from the page.');
        return;
      }
      try {
        const paths = (await resolve(files)).filter((p) => typeof p === 'string' && p !== '');
        this.paste(dropText(paths, platform()));
      } catch (err) {
        this.hooks.notice(`Could not read where the dropped files are: ${(err as Error).message}`);
      }
      return;
    }
    const text = data.getData('text/plain');
    if (text) this.paste(text);
  }
}

// Whatever is dropped outside a terminal must not make the browser leave the page to show it.
let dropGuard = false;
export function guardPageAgainstDrops(): void {
  if (dropGuard || typeof window === 'undefined') return;
  dropGuard = true;
  const stop = (e: DragEvent) => {
    if (e.dataTransfer && [...e.dataTransfer.types].some((t) => t === 'Files' || t === 'text/uri-list')) e.preventDefault();
  };
  window.addEventListener('dragover', stop);
  window.addEventListener('drop', stop);
}
