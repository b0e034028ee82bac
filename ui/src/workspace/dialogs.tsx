import { useState } from 'react';
import { api } from '../lib/api';
import { displayName } from '../lib/display';
import { mergeEnvText } from '../lib/env';
import { addressToURL } from '../lib/address';
import { bridge } from '../lib/bridge';
import { choice, defaultWorkDir, flag, readSetting, rememberedSize, writeSetting } from '../lib/settings';
import type { Group, Session } from '../lib/types';
import { Dialog, Field } from './Dialog';

export const groupColours = [
  '#7ada8c', '#9ece6a', '#a6e3a1', '#8bd5ca', '#94e2d5', '#7dcfff', '#74c7ec', '#89dceb', '#7aa2f7', '#b4befe',
  '#bb9af7', '#cba6f7', '#f5c2e7', '#dd7878', '#eba0ac', '#f7768e', '#fab387', '#ff9e64', '#e0af68', '#f9e2af',
];

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function GroupSelect({ groups, value, onChange }: { groups: Group[]; value: string; onChange: (v: string) => void }) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)} name="group">
      <option value="">No group</option>
      {groups.map((g) => (
        <option key={g.id} value={g.id}>
          {g.name}
        </option>
      ))}
    </select>
  );
}

export function NewSessionDialog({
  groups,
  initialGroup,
  onClose,
  onCreated,
}: {
  groups: Group[];
  initialGroup: string;
  onClose: () => void;
  onCreated: (s: Session) => void;
}) {
  const groupDir = (id: string) => groups.find((g) => g.id === id)?.work_dir || defaultWorkDir();
  const [title, setTitle] = useState('');
  const [command, setCommand] = useState('');
  const [group, setGroup] = useState(initialGroup);
  const [workDir, setWorkDir] = useState(() => groupDir(initialGroup));
  const [dirEdited, setDirEdited] = useState(false);
  const [notes, setNotes] = useState('');
  const [env, setEnv] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const browserOn = flag('experimentalBrowserSessions');
  const [kind, setKind] = useState<'terminal' | 'browser'>('terminal');
  const [url, setURL] = useState('');
  const isBrowser = browserOn && kind === 'browser';

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError('');
    const g = groups.find((x) => x.id === group);
    const body: Record<string, unknown> = isBrowser
      ? { kind: 'browser', url: url.trim() ? addressToURL(url, choice('browserSearchEngine')) : '', title: title.trim(), group_id: group, notes }
      : {
          title: title.trim(),
          command: command.trim(),
          work_dir: workDir.trim(),
          group_id: group,
          env_vars: mergeEnvText(readSetting('terminalEnvVars'), g?.env_vars, env),
          notes,
        };
    const size = rememberedSize();
    if (size) {
      body.cols = size.cols;
      body.rows = size.rows;
    }
    try {
      const s = await api.createSession(body);
      if (!isBrowser && dirEdited && workDir.trim() !== '' && workDir.trim() !== (g?.work_dir || '')) writeSetting('defaultWorkDir', workDir.trim());
      onCreated(s);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  return (
    <Dialog
      title="New session"
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          {error && <p className="dialog-error" role="alert">{error}</p>}
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="primary" disabled={busy}>{busy ? 'Starting...' : 'Start session'}</button>
        </>
      }
    >
      {browserOn && (
        <div className="field">
          <span className="field-label">Type</span>
          <div className="segmented" role="radiogroup" aria-label="Type">
            {(['terminal', 'browser'] as const).map((k) => (
              <button key={k} type="button" role="radio" aria-checked={kind === k} className={kind === k ? 'selected' : ''} onClick={() => setKind(k)}>
                {k === 'terminal' ? 'Terminal' : 'Browser'}
              </button>
            ))}
          </div>
        </div>
      )}
      <Field label="Name">
        <input name="title" value={title} onChange={(e) => setTitle(e.target.value)} data-autofocus />
      </Field>
      {isBrowser ? (
        <Field label="Address" hint="A web address, or words to search for.">
          <input name="url" value={url} onChange={(e) => setURL(e.target.value)} />
        </Field>
      ) : (
        <>
          <Field label="Command" hint="Leave blank to start your login shell.">
            <input name="command" value={command} onChange={(e) => setCommand(e.target.value)} />
          </Field>
          <Field label="Working directory">
            <span className="with-button">
              <input
                name="work_dir"
                value={workDir}
                onChange={(e) => {
                  setWorkDir(e.target.value);
                  setDirEdited(true);
                }}
              />
              {bridge()?.pickDirectory && (
                <button
                  type="button"
                  onClick={async () => {
                    const picked = await bridge()?.pickDirectory?.(workDir);
                    if (picked) {
                      setWorkDir(picked);
                      setDirEdited(true);
                    }
                  }}
                >
                  Choose...
                </button>
              )}
            </span>
          </Field>
        </>
      )}
      <Field label="Group">
        <GroupSelect
          groups={groups}
          value={group}
          onChange={(v) => {
            setGroup(v);
            if (!dirEdited) setWorkDir(groupDir(v));
          }}
        />
      </Field>
      <Field label="Notes">
        <textarea name="notes" value={notes} onChange={(e) => setNotes(e.target.value)} rows={2} />
      </Field>
      {!isBrowser && (
        <Field label="Environment" hint="One KEY=value per line. Adds to your global and group settings.">
          <textarea name="env_vars" value={env} onChange={(e) => setEnv(e.target.value)} rows={3} className="mono" />
        </Field>
      )}
    </Dialog>
  );
}

export function EditSessionDialog({
  session,
  groups,
  onClose,
  onSaved,
}: {
  session: Session;
  groups: Group[];
  onClose: () => void;
  onSaved: (s: Session) => void;
}) {
  const [title, setTitle] = useState(session.title);
  const [group, setGroup] = useState(session.group_id);
  const [notes, setNotes] = useState(session.notes);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const submit = async () => {
    if (busy) return;
    const fields: Partial<Pick<Session, 'title' | 'group_id' | 'notes'>> = {};
    if (title !== session.title) fields.title = title;
    if (group !== session.group_id) fields.group_id = group;
    if (notes !== session.notes) fields.notes = notes;
    if (Object.keys(fields).length === 0) {
      onClose();
      return;
    }
    setBusy(true);
    try {
      onSaved(await api.updateSession(session.id, fields));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title="Edit session"
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          {error && <p className="dialog-error" role="alert">{error}</p>}
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="primary" disabled={busy}>Save</button>
        </>
      }
    >
      <Field label="Title" hint="Shown on the tab. Blank falls back to the command.">
        <input name="title" value={title} onChange={(e) => setTitle(e.target.value)} placeholder={session.command} />
      </Field>
      <Field label="Group">
        <GroupSelect groups={groups} value={group} onChange={setGroup} />
      </Field>
      <Field label="Notes">
        <textarea name="notes" value={notes} onChange={(e) => setNotes(e.target.value)} rows={3} />
      </Field>
    </Dialog>
  );
}

export function GroupDialog({
  group,
  onClose,
  onSaved,
  onDeleted,
}: {
  group?: Group;
  onClose: () => void;
  onSaved: () => void;
  onDeleted: (id: string) => void;
}) {
  const [name, setName] = useState(group?.name ?? '');
  const [color, setColor] = useState(group?.color || groupColours[0]);
  const [workDir, setWorkDir] = useState(group ? group.work_dir : defaultWorkDir());
  const [env, setEnv] = useState(group?.env_vars ?? '');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const submit = async () => {
    if (busy) return;
    if (name.trim() === '') {
      setError('A group needs a name.');
      return;
    }
    setBusy(true);
    const fields = { name: name.trim(), color, work_dir: workDir.trim(), env_vars: env };
    try {
      if (group) await api.updateGroup(group.id, fields);
      else await api.createGroup(fields);
      onSaved();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  if (confirmDelete && group) {
    return (
      <ConfirmDialog
        title="Delete this group?"
        message={`"${group.name}" is deleted. Its sessions keep running under No group.`}
        confirm="Delete group"
        onCancel={() => setConfirmDelete(false)}
        onConfirm={async () => {
          try {
            await api.deleteGroup(group.id);
            onDeleted(group.id);
          } catch (e) {
            setConfirmDelete(false);
            setError(errorText(e));
          }
        }}
      />
    );
  }

  return (
    <Dialog
      title={group ? 'Edit group' : 'New group'}
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          {error && <p className="dialog-error" role="alert">{error}</p>}
          {group && (
            <button type="button" className="danger" title="Sessions in this group are kept and moved out of it." onClick={() => setConfirmDelete(true)}>
              Delete
            </button>
          )}
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="primary" disabled={busy}>{group ? 'Save' : 'Create group'}</button>
        </>
      }
    >
      <Field label="Name">
        <input name="name" value={name} onChange={(e) => setName(e.target.value)} required />
      </Field>
      <div className="field">
        <span className="field-label">Colour</span>
        <div className="swatches">
          {groupColours.map((c) => (
            <button
              key={c}
              type="button"
              className={`swatch${c === color ? ' selected' : ''}`}
              style={{ background: c }}
              aria-label={c}
              aria-pressed={c === color}
              onClick={() => setColor(c)}
            />
          ))}
        </div>
      </div>
      <Field label="Working directory">
        <span className="with-button">
          <input name="work_dir" value={workDir} onChange={(e) => setWorkDir(e.target.value)} />
          {bridge()?.pickDirectory && (
            <button
              type="button"
              onClick={async () => {
                const picked = await bridge()?.pickDirectory?.(workDir);
                if (picked) setWorkDir(picked);
              }}
            >
              Choose...
            </button>
          )}
        </span>
      </Field>
      <Field label="Environment" hint="One KEY=value per line.">
        <textarea name="env_vars" value={env} onChange={(e) => setEnv(e.target.value)} rows={3} className="mono" />
      </Field>
    </Dialog>
  );
}

export function ConfirmDialog({
  title,
  message,
  confirm,
  onCancel,
  onConfirm,
}: {
  title: string;
  message: string;
  confirm: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog
      title={title}
      onClose={onCancel}
      onSubmit={onConfirm}
      footer={
        <>
          <button type="button" onClick={onCancel}>Cancel</button>
          <button type="submit" className="danger" data-autofocus>{confirm}</button>
        </>
      }
    >
      <p>{message}</p>
    </Dialog>
  );
}

export function closeMessage(s: Session): string {
  return `${displayName(s)} is still running. Closing it stops the command.`;
}
