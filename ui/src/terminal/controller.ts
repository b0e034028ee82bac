import { Terminal, type IBuffer } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SerializeAddon } from '@xterm/addon-serialize';
import { SearchAddon } from '@xterm/addon-search';
import { WebglAddon } from '@xterm/addon-webgl';
import { api } from '../lib/api';
import { bridge } from '../lib/bridge';
import { receiveFrame, skippedMarker } from '../lib/receive';
import { fitSnapshot } from '../lib/snapshot';
import { rememberSize, rememberedSize, scrollbackSetting, settingEvents } from '../lib/settings';
import { currentTheme, onThemeChange } from '../lib/theme';
import { OutputPipeline } from './pipeline';
import { Backoff, OpeningQueue, roleFromPrimaryChanged, roleFromViewer, type Role, type RoleChange } from './connection';
import { acquireWebgl, dropWebgl, webglIsSoftware, type WebglHolder } from './webglPool';
import { registerPasteTarget } from './paste';
import { splitInput } from '../input/split';
import { TerminalInput, guardPageAgainstDrops } from './input';
import { logicalLineAt, rowOfLogicalLine, type WrappedRows } from './reflow';

export type Connection = 'connecting' | 'live' | 'failed' | 'lost' | 'exited';
export type { Role };

export interface ViewState {
  connection: Connection;
  role: Role;
  error?: { message: string; dir?: string };
  /** The search bar is open. */
  searching?: boolean;
  /** Counts the find hotkey's presses, so an open bar takes the focus again. */
  findRequest?: number;
  /** The current match (from 1) and the number of matches; 0/0 when none. */
  matches?: { index: number; count: number };
  /** A message for the user, such as a refused clipboard. */
  notice?: string;
}

export const passiveAfterMs = 300;
export const snapshotEveryMs = 60000;
export const snapshotMinGapMs = 10000;
export const fitRetryMs = 16;
export const fitRetries = 20;
export const settleMs = 100;

const fontFamily = '"Cascadia Code", "Fira Code", "JetBrains Mono", Menlo, Consolas, "Courier New", monospace';
export const noticeMs = 6000;

let attachedReported = false;
const live = new Set<TerminalController>();

function rowsOf(buf: IBuffer): WrappedRows {
  return { length: buf.length, wrapped: (row) => buf.getLine(row)?.isWrapped ?? false };
}

/** Saves every mounted view's snapshot now; ends when all saves have ended. */
export function saveAllSnapshots(): Promise<void> {
  return Promise.all([...live].map((c) => c.saveSnapshot(true))).then(() => undefined);
}

// One terminal view: its terminal component, its socket to the session and its output pipeline.
export class TerminalController implements WebglHolder {
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly serializer = new SerializeAddon();
  readonly search = new SearchAddon();
  private webgl: WebglAddon | undefined;
  private readonly pipeline: OutputPipeline;
  private host: HTMLElement | undefined;

  private ws: WebSocket | undefined;
  private generation = 0;
  private readonly backoff = new Backoff();
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;
  private disposed = false;
  private readonly opening = new OpeningQueue<string | Uint8Array>();

  private lastSeq = 0;
  private ring = '';
  private viewerId = '';
  private passiveTimer: ReturnType<typeof setTimeout> | undefined;
  private lastSent: { cols: number; rows: number } | undefined;

  private active = false;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  private fitTimer: ReturnType<typeof setTimeout> | undefined;
  private observer: ResizeObserver | undefined;
  private snapshotTimer: ReturnType<typeof setInterval> | undefined;
  private lastSave = -Infinity;
  private unsubscribeTheme: () => void;
  private unregisterPaste: (() => void) | undefined;

  /** How many times the service told this view to start over; for diagnostics. */
  resyncs = 0;
  /** How many times output was lost between two frames; for diagnostics. */
  gaps = 0;

  private state: ViewState = { connection: 'connecting', role: 'undecided' };
  private listeners = new Set<(s: ViewState) => void>();

  constructor(
    readonly sessionId: string,
    private readonly onExit: (id: string) => void,
  ) {
    this.term = new Terminal({
      cursorBlink: true,
      scrollback: scrollbackSetting(),
      theme: currentTheme().terminal,
      scrollOnUserInput: false,
      fontSize: 14,
      fontFamily,
      allowProposedApi: true,
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.serializer);
    this.term.loadAddon(this.search);
    this.search.onDidChangeResults(({ resultIndex, resultCount }) =>
      this.setState({ matches: { index: resultCount ? resultIndex + 1 : 0, count: resultCount } }),
    );
    this.input = new TerminalInput(this.term, {
      send: (bytes) => this.sendBytes(bytes),
      openSearch: () => this.setState({ searching: true, findRequest: (this.state.findRequest ?? 0) + 1 }),
      notice: (text) => this.showNotice(text),
    });
    guardPageAgainstDrops();
    window.addEventListener(settingEvents.terminal, this.onTerminalSettings);
    this.pipeline = new OutputPipeline(
      this.term,
      () => this.sendSize(),
      () => this.fellBehind(),
    );
    this.term.onBinary((d) => {
      const bytes = new Uint8Array(d.length);
      for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff;
      this.sendBytes(bytes);
    });
    this.unsubscribeTheme = onThemeChange((t) => {
      this.term.options.theme = t.terminal;
    });
    live.add(this);
    this.connect();
    this.snapshotTimer = setInterval(() => void this.saveSnapshot(false), snapshotEveryMs);
  }

  /** Keys, pastes, copying, links and drops. */
  readonly input: TerminalInput;
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly onTerminalSettings = () => this.input.applyLinkSetting();

  showNotice(text: string): void {
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    this.setState({ notice: text });
    this.noticeTimer = setTimeout(() => {
      this.noticeTimer = undefined;
      this.setState({ notice: undefined });
    }, noticeMs);
  }

  // ---- search

  private searchDecorations() {
    const t = this.term.options.theme ?? {};
    const accent = typeof t.blue === 'string' && /^#[0-9a-f]{6}$/i.test(t.blue) ? t.blue : '#7aa2f7';
    const other = typeof t.yellow === 'string' && /^#[0-9a-f]{6}$/i.test(t.yellow) ? t.yellow : '#e0af68';
    return { matchBackground: '#4a4a5a', matchOverviewRuler: other, activeMatchBackground: accent, activeMatchColorOverviewRuler: accent };
  }

  /** Finds the next (or previous) match of `text`, scrollback included. */
  find(text: string, backwards = false, incremental = false): void {
    if (text === '') {
      this.search.clearDecorations();
      this.setState({ matches: { index: 0, count: 0 } });
      return;
    }
    const opts = { decorations: this.searchDecorations(), incremental };
    if (backwards) this.search.findPrevious(text, opts);
    else this.search.findNext(text, opts);
  }

  closeSearch(): void {
    this.search.clearDecorations();
    this.term.clearSelection();
    this.setState({ searching: false, matches: undefined });
    this.term.focus();
  }

  /** Lines of output below the viewport while scrolled back. */
  linesBelow(): number {
    const b = this.term.buffer.active;
    return Math.max(0, b.baseY - b.viewportY);
  }

  followOutput(): void {
    this.term.scrollToBottom();
    this.term.focus();
  }

  get viewState(): ViewState {
    return this.state;
  }

  subscribe(l: (s: ViewState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private setState(patch: Partial<ViewState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l(this.state);
  }

  /** Puts the terminal into its box; called once the box is in the page. */
  attach(el: HTMLElement): void {
    if (this.host === el) return;
    this.host = el;
    // Reachable from the page for diagnostics and browser tests.
    (el as HTMLElement & { tolvaneView?: TerminalController }).tolvaneView = this;
    this.term.open(el);
    // The view being typed into has its output written first.
    el.addEventListener('focusin', () => this.pipeline.setFocused(true));
    el.addEventListener('focusout', () => this.pipeline.setFocused(false));
    this.unregisterPaste?.();
    this.unregisterPaste = registerPasteTarget(this.sessionId, this);
    this.observer = new ResizeObserver(() => {
      if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
      this.settleTimer = setTimeout(() => {
        this.settleTimer = undefined;
        if (this.active) this.refit();
      }, settleMs);
    });
    this.observer.observe(el);
    if (this.active) this.shown();
  }

  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    if (active) this.shown();
    else void this.saveSnapshot(false);
  }

  private shown(): void {
    if (!this.host) return;
    this.takeWebgl();
    this.refit();
  }

  private takeWebgl(): void {
    if (webglIsSoftware()) return;
    acquireWebgl(this);
    if (this.webgl) return;
    try {
      const addon = new WebglAddon();
      addon.onContextLoss(() => this.release());
      this.term.loadAddon(addon);
      this.webgl = addon;
    } catch {
      // No WebGL here: the DOM renderer stays.
      dropWebgl(this);
    }
  }

  release(): void {
    const w = this.webgl;
    this.webgl = undefined;
    dropWebgl(this);
    w?.dispose();
  }

  /** Every line of the terminal's buffer, scrollback included, as plain text. */
  bufferText(): string {
    const b = this.term.buffer.active;
    const lines: string[] = [];
    for (let i = 0; i < b.length; i++) {
      const line = b.getLine(i);
      if (!line) continue;
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    return lines.join('\n');
  }

  /** True when nothing is waiting to be written to the terminal. */
  get settled(): boolean {
    return this.pipeline.idle;
  }

  focus(): void {
    this.term.focus();
  }

  // ---- sizing

  refit(attempt = 0): void {
    if (this.fitTimer !== undefined) {
      clearTimeout(this.fitTimer);
      this.fitTimer = undefined;
    }
    if (!this.host || this.disposed) return;
    const buf = this.term.buffer.active;
    const scrolledBack = buf.viewportY < buf.baseY;
    // Rows move when lines rewrap at a new width; the logical line at the top stays put.
    const top = scrolledBack ? logicalLineAt(rowsOf(buf), buf.viewportY) : 0;
    try {
      this.fit.fit();
    } catch {
      // Not laid out yet; retried below.
    }
    if (scrolledBack) {
      const now = this.term.buffer.active;
      this.term.scrollToLine(Math.min(rowOfLogicalLine(rowsOf(now), top), now.baseY));
    }
    const proposed = this.fit.proposeDimensions();
    const stable = proposed !== undefined && proposed.cols === this.term.cols && proposed.rows === this.term.rows;
    if (!stable) {
      if (attempt < fitRetries) {
        this.fitTimer = setTimeout(() => this.refit(attempt + 1), fitRetryMs);
      } else {
        console.warn(`tolvane: ${this.sessionId} never reached the size of the box it is in`);
      }
      return;
    }
    rememberSize({ cols: this.term.cols, rows: this.term.rows });
    this.sendSize();
  }

  private sendSize(): void {
    if (this.state.role !== 'primary') return;
    const size = { cols: this.term.cols, rows: this.term.rows };
    if (this.lastSent && this.lastSent.cols === size.cols && this.lastSent.rows === size.rows) return;
    if (this.ws?.readyState !== WebSocket.OPEN) return;
    this.lastSent = size;
    this.send(JSON.stringify({ type: 'resize', cols: size.cols, rows: size.rows }));
  }

  /** The "Viewing only" notice was clicked. */
  takeControl(): void {
    this.send(JSON.stringify({ type: 'focus_claim' }));
    this.cancelPassiveTimer();
    this.setState({ role: 'primary' });
    this.lastSent = undefined;
    this.refit();
    this.term.focus();
  }

  // ---- socket

  private url(): string {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const q = new URLSearchParams({ last_seq: String(this.lastSeq) });
    const size = rememberedSize();
    if (size) {
      q.set('cols', String(size.cols));
      q.set('rows', String(size.rows));
    }
    if (this.ring) q.set('ring', this.ring);
    return `${scheme}://${location.host}/api/v1/sessions/${this.sessionId}/ws?${q.toString()}`;
  }

  private connect(): void {
    if (this.disposed) return;
    const gen = ++this.generation;
    this.opening.clear();
    this.setState({ connection: 'connecting' });
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url());
    } catch {
      this.closed(gen);
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (gen !== this.generation) return;
      if (this.disposed) {
        ws.close();
        return;
      }
      this.backoff.opened();
      this.lastSent = undefined;
      this.pipeline.firstAfterConnect = true;
      this.setState({ connection: 'live' });
      for (const m of this.opening.drain()) ws.send(m);
      if (!attachedReported) {
        attachedReported = true;
        bridge()?.reportTerminalAttached?.();
      }
    };
    ws.onmessage = (ev) => {
      if (gen !== this.generation) return;
      if (typeof ev.data === 'string') this.onText(ev.data);
      else this.onBinary(new Uint8Array(ev.data as ArrayBuffer));
    };
    ws.onclose = () => this.closed(gen);
  }

  private closed(gen: number): void {
    if (gen !== this.generation || this.stopped || this.disposed) return;
    this.ws = undefined;
    this.cancelPassiveTimer();
    const next = this.backoff.closed();
    if (next.kind === 'lost') {
      this.setState({ connection: 'lost', role: 'undecided' });
      return;
    }
    this.setState({ connection: 'connecting', role: 'undecided' });
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      this.connect();
    }, next.waitMs);
  }

  /** "Try again" after a lost connection or a failed start. */
  retry(): void {
    if (this.disposed) return;
    this.stopped = false;
    this.backoff.opened();
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.setState({ error: undefined });
    this.dropSocket();
    this.connect();
  }

  private dropSocket(): void {
    const ws = this.ws;
    this.ws = undefined;
    this.generation++;
    if (!ws) return;
    if (ws.readyState === WebSocket.CONNECTING) ws.onopen = () => ws.close();
    else ws.close();
  }

  send(msg: string | Uint8Array): void {
    const ws = this.ws;
    if (!ws) return;
    if (ws.readyState === WebSocket.CONNECTING) this.opening.push(msg);
    else if (ws.readyState === WebSocket.OPEN) ws.send(msg);
  }

  // Large input (a long paste) leaves in pieces the service accepts, in order.
  private sendBytes(bytes: Uint8Array): void {
    for (const piece of splitInput(bytes)) this.send(piece);
  }

  /** Pastes through the terminal, as the user's own paste would. */
  paste(text: string): void {
    if (this.disposed) return;
    this.input.paste(text);
  }

  private onBinary(msg: Uint8Array): void {
    const r = receiveFrame(this.lastSeq, msg);
    switch (r.kind) {
      case 'ignore':
      case 'duplicate':
        return;
      case 'reset':
        this.lastSeq = 0;
        this.pipeline.reset();
        this.ws?.close();
        return;
      case 'write':
        if (r.gap) {
          this.gaps++;
          this.pipeline.pushText(skippedMarker);
        }
        this.lastSeq = r.seq;
        this.pipeline.push(r.data, r.seq);
    }
  }

  // Far behind a flood: rather than queueing without end, ask the service again from the last
  // output written; what it no longer holds comes back through the usual resync.
  private fellBehind(): void {
    const resumeAfter = this.pipeline.dropBacklog();
    if (resumeAfter === undefined) return;
    this.lastSeq = resumeAfter;
    this.dropSocket();
    this.connect();
  }

  private onText(text: string): void {
    let m: Record<string, unknown>;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'exit':
        this.stopped = true;
        this.setState({ connection: 'exited' });
        this.onExit(this.sessionId);
        return;
      case 'error':
        this.stopped = true;
        this.setState({
          connection: 'failed',
          error: { message: String(m.data ?? ''), dir: typeof m.dir === 'string' && m.dir ? m.dir : undefined },
        });
        return;
      case 'resync_required':
        this.resyncs++;
        this.lastSeq = 0;
        this.pipeline.reset();
        return;
      case 'viewer':
        this.viewerId = typeof m.id === 'string' ? m.id : '';
        if (typeof m.ring === 'string') this.ring = m.ring;
        this.cancelPassiveTimer();
        // A new connection's role: its size goes out after the first write, as for any connect.
        this.applyRole(roleFromViewer(m.role), false);
        return;
      case 'primary_changed':
        this.cancelPassiveTimer();
        this.applyRole(roleFromPrimaryChanged(typeof m.id === 'string' ? m.id : '', this.viewerId), true);
        return;
    }
  }

  private applyRole(c: RoleChange, refitIfPrimary: boolean): void {
    if (c.role === 'primary' && refitIfPrimary) this.becomePrimary();
    else this.setState({ role: c.role });
    if (c.claim) this.send(JSON.stringify({ type: 'focus_claim' }));
    if (c.passiveLater)
      this.passiveTimer = setTimeout(() => {
        this.passiveTimer = undefined;
        this.setState({ role: 'passive' });
      }, passiveAfterMs);
  }

  private becomePrimary(): void {
    if (this.state.role !== 'primary') this.lastSent = undefined;
    this.setState({ role: 'primary' });
    if (this.active && this.pipeline.idle) this.refit();
  }

  private cancelPassiveTimer(): void {
    if (this.passiveTimer !== undefined) clearTimeout(this.passiveTimer);
    this.passiveTimer = undefined;
  }

  // ---- snapshots

  async saveSnapshot(force: boolean): Promise<void> {
    const now = Date.now();
    if (!force && now - this.lastSave < snapshotMinGapMs) return;
    if (!this.host) return;
    let text: string | undefined;
    try {
      // The service refuses a larger snapshot: a heavy coloured history keeps fewer lines.
      text = fitSnapshot((scrollback) => this.serializer.serialize({ scrollback, excludeModes: true }));
    } catch {
      return;
    }
    if (!text) return;
    this.lastSave = now;
    try {
      await api.saveSnapshot(this.sessionId, text);
    } catch {
      // The next save tries again.
    }
  }

  dispose(): void {
    if (this.disposed) return;
    void this.saveSnapshot(true);
    this.disposed = true;
    live.delete(this);
    this.unregisterPaste?.();
    this.cancelPassiveTimer();
    for (const t of [this.retryTimer, this.settleTimer, this.fitTimer, this.noticeTimer]) if (t !== undefined) clearTimeout(t);
    this.input.dispose();
    if (this.snapshotTimer !== undefined) clearInterval(this.snapshotTimer);
    this.observer?.disconnect();
    this.unsubscribeTheme();
    window.removeEventListener(settingEvents.terminal, this.onTerminalSettings);
    this.dropSocket();
    this.pipeline.dispose();
    this.release();
    this.term.dispose();
    this.listeners.clear();
  }
}
