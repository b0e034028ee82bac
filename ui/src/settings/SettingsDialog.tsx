import { useEffect, useReducer, useRef, useState } from 'react';
import { searchEngines } from '../lib/address';
import { bridge, platform, subscribe, type UpdateState } from '../lib/bridge';
import {
  choice, finishDelaySetting, flag, maxScrollback, parseSound, readSetting, scrollbackSetting, soundOptions, writeFlag, writeSetting, defaultWorkDir,
} from '../lib/settings';
import { applyTheme, currentTheme, themes } from '../lib/theme';
import { inlineSpans, releases } from './changelog';
import { HotkeyList } from './HotkeyList';
import { updateText, versionLine } from './updates';
import { Field, ModalBackdrop } from '../workspace/Dialog';

type Tab = 'General' | 'Terminal' | 'Notifications' | 'Hotkeys' | 'Experimental' | 'Browser' | 'Updates' | 'Changelog';

export const notifyCommand =
  'curl -s -X POST "$TOLVANE_URL/api/v1/sessions/$TOLVANE_SESSION/notify" -H "X-Tolvane-Token: $TOLVANE_TOKEN" ' +
  `-H 'Content-Type: application/json' -d '{"title":"Done","body":"The command finished"}'`;

export function agentCommand(mcpPath: string | undefined): string | undefined {
  return mcpPath ? `claude mcp add tolvane -- "${mcpPath}"` : undefined;
}

// The settings dialog: a thin view over the settings store. Every change is written at once.
export function SettingsDialog({ onClose, initialTab = 'General' }: { onClose: () => void; initialTab?: Tab }) {
  const [tab, setTab] = useState<Tab>(initialTab);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const ref = useRef<HTMLDivElement>(null);
  const browserOn = flag('experimentalBrowserSessions');
  const tabs: Tab[] = ['General', 'Terminal', 'Notifications', 'Hotkeys', 'Experimental', ...(browserOn ? (['Browser'] as Tab[]) : []), 'Updates', 'Changelog'];
  const shown = tabs.includes(tab) ? tab : 'General';

  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('[role=tab][aria-selected=true]')?.focus();
  }, []);

  const set = (k: string, v: string) => {
    writeSetting(k, v);
    bump();
  };
  const setFlag = (k: string, on: boolean) => {
    writeFlag(k, on);
    bump();
  };

  return (
    <ModalBackdrop onClose={onClose}>
      <div ref={ref} className="dialog settings-dialog" role="dialog" aria-label="Settings">
        <header className="settings-head">
          <h2>Settings</h2>
          <button type="button" className="icon-button" aria-label="Close settings" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="settings-body">
          <nav className="settings-tabs" role="tablist" aria-orientation="vertical">
            {tabs.map((t) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={t === shown}
                tabIndex={t === shown ? 0 : -1}
                className={t === shown ? 'active' : ''}
                onClick={() => setTab(t)}
                onKeyDown={(e) => {
                  const i = tabs.indexOf(shown);
                  const next = e.key === 'ArrowDown' ? tabs[(i + 1) % tabs.length] : e.key === 'ArrowUp' ? tabs[(i - 1 + tabs.length) % tabs.length] : undefined;
                  if (!next) return;
                  e.preventDefault();
                  setTab(next);
                  (e.currentTarget.parentElement?.children[tabs.indexOf(next)] as HTMLElement | undefined)?.focus();
                }}
              >
                {t}
              </button>
            ))}
          </nav>
          <section className="settings-panel" role="tabpanel" aria-label={shown}>
            {shown === 'General' && <General set={set} setFlag={setFlag} />}
            {shown === 'Terminal' && <TerminalTab set={set} setFlag={setFlag} />}
            {shown === 'Notifications' && <NotificationsTab set={set} setFlag={setFlag} />}
            {shown === 'Hotkeys' && <HotkeyList />}
            {shown === 'Experimental' && <Experimental setFlag={setFlag} />}
            {shown === 'Browser' && <BrowserTab set={set} setFlag={setFlag} />}
            {shown === 'Updates' && <Updates />}
            {shown === 'Changelog' && <Changelog />}
          </section>
        </div>
      </div>
    </ModalBackdrop>
  );
}

type Setters = { set: (k: string, v: string) => void; setFlag: (k: string, on: boolean) => void };

function Check({ k, label, hint, setFlag }: { k: string; label: string; hint?: string; setFlag: Setters['setFlag'] }) {
  return (
    <label className="check">
      <input type="checkbox" name={k} checked={flag(k)} onChange={(e) => setFlag(k, e.target.checked)} />
      <span>
        {label}
        {hint && <span className="field-hint">{hint}</span>}
      </span>
    </label>
  );
}

function Pick<T extends string>({ k, label, value, options, set }: { k: string; label: string; value: T; options: { value: T; label: string }[]; set: Setters['set'] }) {
  return (
    <Field label={label}>
      <select name={k} value={value} onChange={(e) => set(k, e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

function CopyableCommand({ text, label }: { text: string; label: string }) {
  const b = bridge();
  const [copied, setCopied] = useState(false);
  return (
    <div className="copyable">
      <code className="mono" aria-label={label}>
        {text}
      </code>
      {b?.writeClipboard && (
        <button
          type="button"
          onClick={() => {
            b.writeClipboard?.(text);
            setCopied(true);
          }}
        >
          {copied ? 'Copied' : 'Copy'}
        </button>
      )}
    </div>
  );
}

function General({ set, setFlag }: Setters) {
  const b = bridge();
  const [dir, setDir] = useState(defaultWorkDir);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const theme = currentTheme();
  return (
    <>
      <Field label="Default working directory" hint="Where new sessions start when neither the dialog nor the group says otherwise.">
        <span className="with-button">
          <input name="defaultWorkDir" value={dir} onChange={(e) => setDir(e.target.value)} onBlur={() => dir.trim() && set('defaultWorkDir', dir.trim())} />
          {b?.pickDirectory && (
            <button
              type="button"
              onClick={async () => {
                const picked = await b.pickDirectory?.(dir);
                if (picked) {
                  setDir(picked);
                  set('defaultWorkDir', picked);
                }
              }}
            >
              Choose...
            </button>
          )}
        </span>
      </Field>
      <div className="field">
        <span className="field-label">Theme</span>
        <div className="theme-tiles" role="radiogroup" aria-label="Theme">
          {themes.map((t) => (
            <button
              key={t.id}
              type="button"
              role="radio"
              aria-checked={t.id === theme.id}
              data-theme={t.id}
              className={`theme-tile${t.id === theme.id ? ' selected' : ''}`}
              style={{ background: t.ui['--bg-base'], color: t.ui['--text'], borderColor: t.id === theme.id ? t.ui['--accent'] : t.ui['--surface1'] }}
              onClick={() => {
                applyTheme(t);
                bump();
              }}
            >
              <span className="theme-swatches">
                {[t.ui['--accent'], t.ui['--green'], t.ui['--yellow'], t.ui['--red']].map((c, i) => (
                  <span key={i} style={{ background: c }} />
                ))}
              </span>
              <span className="theme-name">{t.name}</span>
            </button>
          ))}
        </div>
      </div>
      <Check k="autoCloseOnExit" label="Close a session when its command finishes" setFlag={setFlag} />
      <Check k="doubleClickEdits" label="Double-click a tab, group or layout to open its settings" setFlag={setFlag} />
      <Check k="layoutTabBar" label="Show the tab bar of all sessions above a layout" setFlag={setFlag} />
    </>
  );
}

function TerminalTab({ set, setFlag }: Setters) {
  const [lines, setLines] = useState(() => String(scrollbackSetting()));
  const [env, setEnv] = useState(() => readSetting('terminalEnvVars') ?? '');
  return (
    <>
      <Field label="Scrollback" hint="Lines kept above the screen, from 100 to 100000. Applies to terminals opened afterwards.">
        <input
          type="number"
          name="terminalScrollback"
          min={100}
          max={maxScrollback}
          step={500}
          value={lines}
          onChange={(e) => setLines(e.target.value)}
          onBlur={() => {
            const n = Math.min(maxScrollback, Math.max(100, Math.round(Number(lines)) || 5000));
            setLines(String(n));
            set('terminalScrollback', String(n));
          }}
        />
      </Field>
      <Field label="Global environment" hint="One KEY=value per line, added to every new terminal session before its group's and its own.">
        <textarea name="terminalEnvVars" className="mono" rows={4} value={env} onChange={(e) => setEnv(e.target.value)} onBlur={() => set('terminalEnvVars', env)} />
      </Field>
      <Check k="terminalLinksEnabled" label="Make links in terminal output clickable" setFlag={setFlag} />
      <Check k="copyCleanByDefault" label="Copy clean by default" hint="The copy key joins wrapped lines and drops box borders." setFlag={setFlag} />
    </>
  );
}

function NotificationsTab({ set, setFlag }: Setters) {
  const b = bridge();
  const plat = platform();
  const [delay, setDelay] = useState(() => String(finishDelaySetting()));
  const sound = parseSound(readSetting('notificationSound'), plat);
  return (
    <>
      <Check k="notificationsEnabled" label="Show notifications" setFlag={setFlag} />
      {b?.notify && (
        <div className="field">
          <button
            type="button"
            onClick={() => b.notify?.({ sessionId: '', title: 'Tolvane', body: 'Notifications are working.', ...(sound && sound !== 'none' ? { sound } : {}) })}
          >
            Send a test notification
          </button>
        </div>
      )}
      <Pick k="notificationSound" label="Sound" value={sound} options={soundOptions(plat).map((o) => ({ value: o.name, label: o.label }))} set={set} />
      <Check k="finishNotificationsEnabled" label="Tell me when a busy session goes quiet" hint="A guess from the output: the session printed for a while, then stopped." setFlag={setFlag} />
      {flag('finishNotificationsEnabled') && (
        <Field label="Busy for at least (seconds)">
          <input
            type="number"
            name="finishNotificationDelay"
            min={0}
            max={3600}
            value={delay}
            onChange={(e) => setDelay(e.target.value)}
            onBlur={() => {
              set('finishNotificationDelay', delay);
              setDelay(String(finishDelaySetting()));
            }}
          />
        </Field>
      )}
      <Pick
        k="notificationFormat"
        label="Terminal notification format"
        value={choice('notificationFormat')}
        options={[
          { value: '777', label: 'OSC 777 (notify with a title and a body)' },
          { value: '9', label: 'OSC 9 (a message alone)' },
        ]}
        set={set}
      />
      <div className="field">
        <span className="field-label">Notify from a script</span>
        <span className="field-hint">Run this inside a session to raise a notification for it.</span>
        <CopyableCommand text={notifyCommand} label="Notify command" />
      </div>
    </>
  );
}

function Experimental({ setFlag }: Pick<Setters, 'setFlag'>) {
  const b = bridge();
  const cmd = agentCommand(b?.mcpPath);
  return (
    <>
      <Check k="experimentalBrowserSessions" label="Browser sessions" hint="Keep web pages as sessions beside your terminals." setFlag={setFlag} />
      <Check k="experimentalAgentControl" label="Let agents control other sessions" setFlag={setFlag} />
      {flag('experimentalAgentControl') &&
        (cmd ? (
          <div className="field">
            <span className="field-hint">Give an agent the tools with:</span>
            <CopyableCommand text={cmd} label="Agent command" />
          </div>
        ) : (
          <p className="muted">This installation does not include the program an agent connects through.</p>
        ))}
    </>
  );
}

function BrowserTab({ set, setFlag }: Setters) {
  const [key, setKey] = useState(() => readSetting('browserSafeBrowsingKey') ?? '');
  const [origins, setOrigins] = useState(() => readSetting('browserAgentOrigins') ?? '');
  return (
    <>
      <Pick
        k="browserCookieScope"
        label="Cookies and sign-ins are shared"
        value={choice('browserCookieScope')}
        options={[
          { value: 'group', label: 'Within a group' },
          { value: 'app', label: 'Across all browser sessions' },
          { value: 'session', label: 'Not at all (each session on its own)' },
        ]}
        set={set}
      />
      <Pick
        k="browserPermissions"
        label="When a site asks for a permission"
        value={choice('browserPermissions')}
        options={[
          { value: 'allow', label: 'Allow' },
          { value: 'ask', label: 'Ask me' },
          { value: 'deny', label: 'Deny' },
        ]}
        set={set}
      />
      <Pick k="browserSearchEngine" label="Search with" value={choice('browserSearchEngine')} options={searchEngines.map((e) => ({ value: e.key, label: e.label }))} set={set} />
      <Check k="browserBlockContent" label="Block ads and trackers" setFlag={setFlag} />
      <Check k="browserBlockDangerous" label="Block known dangerous sites" setFlag={setFlag} />
      {flag('browserBlockDangerous') && (
        <Field label="Google Safe Browsing key" hint="Your own key for the Safe Browsing service.">
          <input name="browserSafeBrowsingKey" value={key} onChange={(e) => setKey(e.target.value)} onBlur={() => set('browserSafeBrowsingKey', key.trim())} autoComplete="off" spellCheck={false} />
        </Field>
      )}
      <Pick
        k="browserAgentControl"
        label="Agents in browser sessions"
        value={choice('browserAgentControl')}
        options={[
          { value: 'off', label: 'Off' },
          { value: 'read', label: 'Read pages' },
          { value: 'act', label: 'Read and act (click, type, navigate)' },
        ]}
        set={set}
      />
      <Check k="browserAgentScript" label="Let agents run scripts in pages" setFlag={setFlag} />
      <Pick
        k="browserAgentOriginMode"
        label="Where agents may act"
        value={choice('browserAgentOriginMode')}
        options={[
          { value: 'list', label: 'Only on the sites listed' },
          { value: 'deny', label: 'Everywhere except the sites listed' },
          { value: 'all', label: 'Everywhere' },
        ]}
        set={set}
      />
      <Field label="Sites" hint="One origin, bare host or *.domain wildcard per line.">
        <textarea name="browserAgentOrigins" className="mono" rows={4} value={origins} onChange={(e) => setOrigins(e.target.value)} onBlur={() => set('browserAgentOrigins', origins)} />
      </Field>
    </>
  );
}

function Updates() {
  const b = bridge();
  const [state, setState] = useState<UpdateState>();
  useEffect(() => {
    let live = true;
    b?.getUpdateState?.().then((s) => live && setState(s), () => {});
    const off = subscribe(b?.onUpdateChanged, (s: UpdateState) => setState(s));
    return () => {
      live = false;
      off();
    };
  }, [b]);
  return (
    <>
      <p className="version-line">{versionLine(b?.appVersion)}</p>
      <p className="update-state" role="status">
        {updateText(state, !!b?.getUpdateState)}
      </p>
      {state?.message && <p className="muted">{state.message}</p>}
      <div className="button-row">
        {b?.checkForUpdate && state?.enabled !== false && (
          <button type="button" disabled={state?.state === 'checking' || state?.state === 'downloading'} onClick={() => void b.checkForUpdate?.()}>
            Check for updates
          </button>
        )}
        {b?.installUpdate && state?.state === 'ready' && (
          <button type="button" className="primary" onClick={() => b.installUpdate?.()}>
            Restart to update
          </button>
        )}
      </div>
    </>
  );
}

function Changelog() {
  return (
    <div className="changelog">
      {releases.map((r) => (
        <article key={r.version}>
          <h3>
            {r.version} <span className="muted">{r.date}</span>
          </h3>
          {r.sections.map((s) => (
            <section key={s.title}>
              <h4>{s.title}</h4>
              <ul>
                {s.changes.map((paras, i) => (
                  <li key={i}>
                    {paras.map((p, j) => (
                      <p key={j}>
                        {inlineSpans(p).map((sp, k) => (sp.kind === 'code' ? <code key={k}>{sp.text}</code> : sp.kind === 'bold' ? <strong key={k}>{sp.text}</strong> : sp.text))}
                      </p>
                    ))}
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </article>
      ))}
    </div>
  );
}
