import { useEffect, useState } from 'react';
import { bridge, platform } from '../lib/bridge';
import { browserKeeps, browserKeepsNote, effectiveHotkeys, hotkeyActions, recordKey, withRecorded } from '../lib/hotkeys';
import { hotkeyOverrides, saveHotkeyOverrides, setRecordingHotkey } from '../lib/hotkeyStore';

// The hotkey list: click a combination, press the new one. Refusals and warnings show under the
// row being recorded.
export function HotkeyList() {
  const plat = platform();
  const [overrides, setOverrides] = useState(hotkeyOverrides);
  const [recording, setRecording] = useState<string>();
  const [message, setMessage] = useState<{ action: string; text: string; kind: 'refuse' | 'warn' }>();
  const keys = effectiveHotkeys(plat, overrides);
  const inBrowser = !bridge();

  useEffect(() => {
    if (!recording) return;
    setRecordingHotkey(true);
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = recordKey(keys, recording, e);
      if (r.kind === 'ignore') return;
      if (r.kind === 'cancel') {
        setRecording(undefined);
        setMessage(undefined);
        return;
      }
      if (r.kind === 'refuse') {
        setMessage({ action: recording, text: r.message, kind: 'refuse' });
        return;
      }
      const next = withRecorded(overrides, plat, recording, r.combo);
      saveHotkeyOverrides(next);
      setOverrides(next);
      setMessage(r.warning ? { action: recording, text: r.warning, kind: 'warn' } : undefined);
      setRecording(undefined);
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      setRecordingHotkey(false);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [recording, keys, overrides, plat]);

  return (
    <div className="hotkey-list">
      <table>
        <tbody>
          {hotkeyActions.map((a) => {
            const combo = keys[a.action];
            const changed = overrides[a.action] !== undefined;
            const isRec = recording === a.action;
            return (
              <tr key={a.action} data-action={a.action}>
                <td className="hotkey-desc">
                  {a.description}
                  {message?.action === a.action && (
                    <div className={`hotkey-message ${message.kind}`} role={message.kind === 'refuse' ? 'alert' : 'status'}>
                      {message.text}
                    </div>
                  )}
                  {inBrowser && browserKeeps(combo) && <div className="hotkey-message note">{browserKeepsNote}</div>}
                </td>
                <td className="hotkey-combo">
                  <button
                    type="button"
                    className={`combo${isRec ? ' recording' : ''}${changed ? ' changed' : ''}`}
                    aria-label={`${a.description}: ${isRec ? 'press the new combination' : combo}`}
                    onClick={() => {
                      setMessage(undefined);
                      setRecording(isRec ? undefined : a.action);
                    }}
                  >
                    {isRec ? 'Press keys...' : combo}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <button
        type="button"
        onClick={() => {
          saveHotkeyOverrides({});
          setOverrides({});
          setRecording(undefined);
          setMessage(undefined);
        }}
      >
        Reset all to defaults
      </button>
    </div>
  );
}
