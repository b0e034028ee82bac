import { Terminal, type IBuffer } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SerializeAddon } from '@xterm/addon-serialize';
import { SearchAddon } from '@xterm/addon-search';
import { WebglAddon } from '@xterm/addon-webgl';
import { api } from '../lib/api';
import { bridge } from '../lib/bridge';
import { skippedMarker } from '../lib/receive';
import { Disposables } from '../lib/disposables';
import { fitSnapshot } from '../lib/snapshot';
import { rememberSize, rememberedSize, scrollbackSetting, settingEvents } from '../lib/settings';
import { currentTheme, onThemeChange } from '../lib/theme';
import { OutputPipeline } from './pipeline';
import { AckPacer, ackMessage } from './ack';
import { ConnectionMachine, OpeningQueue, type OnFrame, type OnText, type Role, type RoleChange } from './connection';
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
  // Every timer, listener, observer and subscription below is registered here where it is made.
  private readonly disposables = new Disposables();
  readonly term: Terminal;
  private readonly fit = new FitAddon();
  private readonly serializer = new SerializeAddon();
  readonly search = new SearchAddon();
  private webgl: WebglAddon | undefined;
  private readonly pipeline: OutputPipeline;
  private readonly acks = new AckPacer();
  private host: HTMLElement | undefined;

  private ws: WebSocket | undefined;
  private readonly link = new ConnectionMachine();
  private readonly retryTimer = this.disposables.timer();
  private readonly opening = new OpeningQueue<string | Uint8Array>();

  private readonly passiveTimer = this.disposables.timer();
  private lastSent: { cols: number; rows: number } | undefined;

  private active = false;
  private readonly settleTimer = this.disposables.timer();
  private readonly fitTimer = this.disposables.timer();
  private readonly noticeTimer = this.disposables.timer();
  private lastSave = -Infinity;

  /** How many times the service told this view to start over; for diagnostics. */
  resyncs = 0;
  /** How many times output was lost between two frames; for diagnostics. */
  gaps = 0;

  /** The last output frame taken; for diagnostics. */
  get lastSeq(): number {
    return this.link.lastSeq;
  }

  /** Counts the connection attempts and sockets dropped on purpose; for diagnostics. */
  get generation(): number {
    return this.link.attempt;
  }

  private state: ViewState = { connection: 'connecting', role: 'undecided' };
  private listeners = new Set<(s: ViewState) => void>();

  constructor(
    readonly sessionId: string,
    private readonly onExit: (id: string) => void,
  ) {
    // Released last: the addons, the pipeline and the input all write to or read from it.
    this.term = this.disposables.add(
      new Terminal({
        cursorBlink: true,
        scrollback: scrollbackSetting(),
        theme: currentTheme().terminal,
        scrollOnUserInput: false,
        fontSize: 14,
        fontFamily,
        allowProposedApi: true,
      }),
    );
    this.disposables.add(() => this.listeners.clear());
    this.disposables.add(() => this.release());
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.serializer);
    this.term.loadAddon(this.search);
    this.disposables.add(
      this.search.onDidChangeResults(({ resultIndex, resultCount }) =>
        this.setState({ matches: { index: resultCount ? resultIndex + 1 : 0, count: resultCount } }),
      ),
    );
    this.input = this.disposables.add(
      new TerminalInput(this.term, {
        send: (bytes) => this.sendBytes(bytes),
        openSearch: () => this.setState({ searching: true, findRequest: (this.state.findRequest ?? 0) + 1 }),
        notice: (text) => this.showNotice(text),
      }),
    );
    guardPageAgainstDrops();
    this.disposables.listen(window, settingEvents.terminal, () => this.input.applyLinkSetting());
    this.pipeline = this.disposables.add(
      new OutputPipeline(
        this.term,
        () => this.sendSize(),
        (seq, bytes) => this.written(seq, bytes),
      ),
    );
    this.disposables.add(
      this.term.onBinary((d) => {
        const bytes = new Uint8Array(d.length);
        for (let i = 0; i < d.length; i++) bytes[i] = d.charCodeAt(i) & 0xff;
        this.sendBytes(bytes);
      }),
    );
    this.disposables.add(
      onThemeChange((t) => {
        this.term.options.theme = t.terminal;
      }),
    );
    live.add(this);
    this.disposables.add(() => live.delete(this));
    this.disposables.add(() => this.dropSocket());
    this.disposables.add(() => this.link.dispose());
    this.connect();
    this.disposables.interval(() => void this.saveSnapshot(false), snapshotEveryMs);
  }

  /** Keys, pastes, copying, links and drops. */
  readonly input: TerminalInput;

  showNotice(text: string): void {
    this.setState({ notice: text });
    this.noticeTimer.start(() => this.setState({ notice: undefined }), noticeMs);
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
    this.disposables.listen(el, 'focusin', () => this.pipeline.setFocused(true));
    this.disposables.listen(el, 'focusout', () => this.pipeline.setFocused(false));
    this.disposables.add(registerPasteTarget(this.sessionId, this));
    const observer = new ResizeObserver(() =>
      this.settleTimer.start(() => {
        if (this.active) this.refit();
      }, settleMs),
    );
    observer.observe(el);
    this.disposables.add(() => observer.disconnect());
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
    this.fitTimer.cancel();
    if (!this.host || this.disposables.disposed) return;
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
        this.fitTimer.start(() => this.refit(attempt + 1), fitRetryMs);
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
    this.passiveTimer.cancel();
    this.setState({ role: 'primary' });
    this.lastSent = undefined;
    this.refit();
    this.term.focus();
  }

  // ---- socket

  private url(): string {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${location.host}/api/v1/sessions/${this.sessionId}/ws?${this.link.query(rememberedSize())}`;
  }

  private connect(): void {
    const gen = this.link.begin();
    if (gen === undefined) return;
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
    ws.onopen = () => this.opened(gen, ws);
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.onText(this.link.text(gen, ev.data));
      else this.onFrame(this.link.frame(gen, new Uint8Array(ev.data as ArrayBuffer)));
    };
    ws.onclose = () => this.closed(gen);
  }

  private opened(gen: number, ws: WebSocket): void {
    switch (this.link.opened(gen)) {
      case 'stale':
        return;
      case 'close':
        ws.close();
        return;
      case 'live':
        this.lastSent = undefined;
        this.pipeline.firstAfterConnect = true;
        this.setState({ connection: 'live' });
        // Joining flow control: from now on the service sends output as fast as this view writes it.
        this.acks.start(this.link.lastSeq);
        ws.send(ackMessage(this.link.lastSeq));
        for (const m of this.opening.drain()) ws.send(m);
        if (!attachedReported) {
          attachedReported = true;
          bridge()?.reportTerminalAttached?.();
        }
    }
  }

  private closed(gen: number): void {
    const next = this.link.closed(gen);
    if (next.kind === 'ignore') return;
    this.ws = undefined;
    this.passiveTimer.cancel();
    if (next.kind === 'lost') {
      this.setState({ connection: 'lost', role: 'undecided' });
      return;
    }
    this.setState({ connection: 'connecting', role: 'undecided' });
    this.retryTimer.start(() => this.connect(), next.waitMs);
  }

  /** Closes the connection and stays away until `retry`; for diagnostics and browser tests. */
  disconnect(): void {
    this.link.stop();
    this.ws?.close();
  }

  /** "Try again" after a lost connection or a failed start. */
  retry(): void {
    if (this.disposables.disposed) return;
    this.link.retry();
    this.retryTimer.cancel();
    this.setState({ error: undefined });
    this.dropSocket();
    this.connect();
  }

  private dropSocket(): void {
    const ws = this.ws;
    this.ws = undefined;
    this.link.abandon();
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
    if (this.disposables.disposed) return;
    this.input.paste(text);
  }

  private onFrame(f: OnFrame): void {
    switch (f.kind) {
      case 'none':
        return;
      case 'reset':
        this.pipeline.reset();
        this.ws?.close();
        return;
      case 'write':
        if (f.gap) {
          this.gaps++;
          this.pipeline.pushText(skippedMarker);
        }
        this.pipeline.push(f.data, f.seq);
    }
  }

  // Output is on screen: the service hears of it now and then, and sends more. So a view behind a
  // flood holds at most the service's window beyond what it wrote.
  private written(seq: number, bytes: number): void {
    const ack = this.acks.written(seq, bytes, this.pipeline.idle);
    if (ack !== undefined && this.ws?.readyState === WebSocket.OPEN) this.ws.send(ackMessage(ack));
  }

  private onText(t: OnText): void {
    switch (t.kind) {
      case 'none':
        return;
      case 'exit':
        this.setState({ connection: 'exited' });
        this.onExit(this.sessionId);
        return;
      case 'failed':
        this.setState({ connection: 'failed', error: { message: t.message, dir: t.dir } });
        return;
      case 'resync':
        this.resyncs++;
        this.pipeline.reset();
        // What follows may be numbered afresh (a terminal started again).
        this.acks.start(0);
        return;
      case 'role':
        this.passiveTimer.cancel();
        this.applyRole(t.change, t.refit);
    }
  }

  private applyRole(c: RoleChange, refitIfPrimary: boolean): void {
    if (c.role === 'primary' && refitIfPrimary) this.becomePrimary();
    else this.setState({ role: c.role });
    if (c.claim) this.send(JSON.stringify({ type: 'focus_claim' }));
    if (c.passiveLater) this.passiveTimer.start(() => this.setState({ role: 'passive' }), passiveAfterMs);
  }

  private becomePrimary(): void {
    if (this.state.role !== 'primary') this.lastSent = undefined;
    this.setState({ role: 'primary' });
    if (this.active && this.pipeline.idle) this.refit();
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
    if (this.disposables.disposed) return;
    // Before anything is released: the snapshot reads the terminal.
    void this.saveSnapshot(true);
    this.disposables.dispose();
  }
}
