// The desktop shell's object in the page. Every member is optional: in a plain browser there is
// no bridge at all and each call is skipped.
type Off = () => void;

export interface UpdateState {
  state: 'idle' | 'checking' | 'downloading' | 'ready' | string;
  version?: string;
  percent?: number;
  message?: string;
  checkedAt?: string | number;
  enabled?: boolean;
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Placement {
  url: string;
  groupId: string;
  bounds: Bounds;
}

export interface BrowserPaneState {
  url: string;
  canGoBack: boolean;
  canGoForward: boolean;
  loading: boolean;
  refusedBySite: boolean;
}

export interface Download {
  id: string;
  filename: string;
  state: 'progressing' | 'paused' | 'completed' | string;
  received: number;
  total: number;
}

export interface AgentAction {
  at: string | number;
  session: string;
  action: string;
  detail: string;
  allowed: boolean;
}

export interface DesktopNotification {
  sessionId: string;
  title: string;
  subtitle?: string;
  body: string;
  sound?: string;
}

export interface Bridge {
  settings?: Record<string, string>;
  writeSetting?: (key: string, value: string) => void;
  platform?: string;
  homeDir?: string;
  profile?: string;
  appVersion?: string;
  mcpPath?: string;
  firstRun?: boolean;
  completeFirstRun?: () => void;

  writeClipboard?: (text: string) => void;
  readClipboard?: () => Promise<string>;
  pickDirectory?: (start: string) => Promise<string | undefined | null>;
  resolvePaths?: (paths: string[]) => Promise<(string | undefined | null)[]>;
  resolveDropPaths?: (files: File[]) => Promise<string[]>;
  openExternal?: (url: string) => void;
  openPath?: (path: string) => void;
  revealPath?: (path: string) => void;
  notify?: (n: DesktopNotification) => void;

  reportTerminalAttached?: () => void;
  reportLiveSessions?: (count: number) => void;
  setMenuAccelerators?: (map: Record<string, string>) => void;
  onMenuCommand?: (cb: (command: string) => void) => Off;
  onFocusSession?: (cb: (id: string) => void) => Off;
  onSaveScreens?: (cb: () => Promise<void>) => Off;

  getUpdateState?: () => Promise<UpdateState>;
  onUpdateChanged?: (cb: (s: UpdateState) => void) => Off;
  checkForUpdate?: () => Promise<unknown>;
  installUpdate?: () => void;

  syncBrowserPanes?: (map: Record<string, Placement>) => void;
  reapBrowserPanes?: (ids: string[]) => void;
  openBackgroundPane?: (id: string, url: string, groupId: string) => void;
  getBrowserPaneState?: (id: string) => Promise<BrowserPaneState | undefined>;
  onBrowserStateChanged?: (cb: (id: string) => void) => Off;
  onBrowserURLChanged?: (cb: (id: string, url: string) => void) => Off;
  onBrowserTitleChanged?: (cb: (id: string, title: string) => void) => Off;
  onBrowserOpenRequested?: (cb: (fromId: string, url: string) => void) => Off;
  onBrowserSearchRequested?: (cb: (fromId: string, text: string) => void) => Off;
  navigateBrowserPane?: (id: string, url: string) => Promise<boolean>;
  commandBrowserPane?: (id: string, command: 'back' | 'forward' | 'reload' | 'stop' | 'devtools') => void;
  showBackMenu?: (id: string) => void;
  showReloadMenu?: (id: string) => void;
  openBrowserPaneExternally?: (id: string) => void;

  listDownloads?: () => Promise<Download[]>;
  onDownloadsChanged?: (cb: (list: Download[]) => void) => Off;
  openBrowserDownloads?: (id: string) => void;
  cancelDownload?: (id: string) => void;
  openDownload?: (id: string) => void;
  revealDownload?: (id: string) => void;
  clearDownloads?: () => void;

  listAgentActions?: () => Promise<AgentAction[]>;
  onAgentActions?: (cb: (list: AgentAction[]) => void) => Off;

  openBrowserFind?: (id: string) => void;
  findInBrowserPane?: (id: string, text: string, forward: boolean, findNext: boolean) => void;
  stopFindInBrowserPane?: (id: string) => void;
  onBrowserFound?: (cb: (id: string, active: number, matches: number) => void) => Off;

  reportOverlayLayout?: (id: string, width: number, height: number, cardShown: boolean) => void;
  focusOverlayView?: (id: string) => void;
  onOverlayOpenFind?: (cb: () => void) => Off;
  onOverlayOpenDownloads?: (cb: () => void) => Off;
  onOverlayClose?: (cb: () => void) => Off;
}

export function bridge(): Bridge | undefined {
  const b = (window as unknown as { tolvane?: Bridge }).tolvane;
  return b && typeof b === 'object' ? b : undefined;
}

/** Subscribes through a bridge member when there is one; the result ends the subscription. */
export function subscribe<A extends unknown[]>(
  member: ((cb: (...args: A) => void) => Off) | undefined,
  cb: (...args: A) => void,
): Off {
  if (typeof member !== 'function') return () => {};
  const off = member(cb);
  return typeof off === 'function' ? off : () => {};
}

/**
 * The platform the hotkeys are for: the shell's word, else the browser's own (a plain browser on
 * Linux or Windows never sends Cmd to the page), else macOS.
 */
export function platformFrom(shellPlatform: string | undefined, browserPlatform: string | undefined): string {
  if (shellPlatform) return shellPlatform;
  const p = (browserPlatform ?? '').toLowerCase();
  if (p.startsWith('mac') || p.includes('iphone') || p.includes('ipad') || p === 'macos') return 'darwin';
  if (p.startsWith('win')) return 'win32';
  if (p.includes('linux') || p.includes('android') || p.includes('cros') || p.includes('chrome os')) return 'linux';
  return 'darwin';
}

export function browserPlatformName(): string | undefined {
  const nav = (globalThis as { navigator?: Navigator & { userAgentData?: { platform?: string } } }).navigator;
  return nav?.userAgentData?.platform || nav?.platform || undefined;
}

export function platform(): string {
  const b = bridge();
  return platformFrom(b ? b.platform || 'darwin' : undefined, b ? undefined : browserPlatformName());
}
