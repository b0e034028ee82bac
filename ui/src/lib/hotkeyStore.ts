import { bridge, platform } from './bridge';
import { effectiveHotkeys, menuAccelerators, parseOverrides, type Hotkeys } from './hotkeys';
import { readSetting, writeSetting } from './settings';

/** The user's changes to the hotkeys, as stored. */
export function hotkeyOverrides(): Hotkeys {
  return parseOverrides(readSetting('hotkeys'));
}

/** Every action's combination on this platform, with the user's changes. */
export function currentHotkeys(): Hotkeys {
  return effectiveHotkeys(platform(), hotkeyOverrides());
}

/** Tells the desktop shell's menu the combinations in force. */
export function sendMenuAccelerators(): void {
  bridge()?.setMenuAccelerators?.(menuAccelerators(currentHotkeys()));
}

export function saveHotkeyOverrides(o: Hotkeys): void {
  writeSetting('hotkeys', JSON.stringify(o));
  sendMenuAccelerators();
}

// While a combination is being recorded, key presses belong to the recorder alone.
let recordingNow = false;
export function setRecordingHotkey(on: boolean): void {
  recordingNow = on;
}
export function recordingHotkey(): boolean {
  return recordingNow;
}
