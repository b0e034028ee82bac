// The desktop shell's object in the page. Every member is optional: in a plain browser there is
// no bridge at all and each call is skipped.
export interface Bridge {
  settings?: Record<string, string>;
  writeSetting?: (key: string, value: string) => void;
  platform?: string;
  homeDir?: string;
  reportTerminalAttached?: () => void;
  reportLiveSessions?: (count: number) => void;
  onSaveScreens?: (cb: () => Promise<void>) => () => void;
  onFocusSession?: (cb: (id: string) => void) => () => void;
}

export function bridge(): Bridge | undefined {
  const b = (window as unknown as { tolvane?: Bridge }).tolvane;
  return b && typeof b === 'object' ? b : undefined;
}
