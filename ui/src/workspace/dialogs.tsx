import { useState, type ReactNode } from 'react';
import { api } from '../lib/api';
import { displayName } from '../lib/display';
import { mergeEnvText } from '../lib/env';
import { addressToURL } from '../lib/address';
import { bridge } from '../lib/bridge';
import { choice, defaultWorkDir, flag, readSetting, rememberedSize, writeSetting } from '../lib/settings';
import { fixedTemplates, gridTemplateId, templateFor } from '../lib/layouts';
import type { Group, Layout, Session, Snippet } from '../lib/types';
import { Dialog, Field } from './Dialog';

export const groupColours = [
  '#7ada8c', '#9ece6a', '#a6e3a1', '#8bd5ca', '#94e2d5', '#7dcfff', '#74c7ec', '#89dceb', '#7aa2f7', '#b4befe',
  '#bb9af7', '#cba6f7', '#f5c2e7', '#dd7878', '#eba0ac', '#f7768e', '#fab387', '#ff9e64', '#e0af68', '#f9e2af',
];

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A dialog's save through the service: busy while it is on its way, its error when it failed. */
function useSave() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // On success the dialog goes away, so only a failure ends the busy state.
  const save = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return { busy, error, setError, save };
}

/** The error of the last try, any extra buttons, Cancel, and the submit button. */
function SaveFooter({ error, busy, submit, onCancel, children }: { error: string; busy: boolean; submit: string; onCancel: () => void; children?: ReactNode }) {
  return (
    <>
      {error && <p className="dialog-error" role="alert">{error}</p>}
      {children}
      <button type="button" onClick={onCancel}>Cancel</button>
      <button type="submit" className="primary" disabled={busy}>{submit}</button>
    </>
  );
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
  const { busy, error, setError, save } = useSave();
  const browserOn = flag('experimentalBrowserSessions');
  const [kind, setKind] = useState<'terminal' | 'browser'>('terminal');
  const [url, setURL] = useState('');
  const isBrowser = browserOn && kind === 'browser';

  const submit = async () => {
    if (busy) return;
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
    await save(async () => {
      const s = await api.createSession(body);
      if (!isBrowser && dirEdited && workDir.trim() !== '' && workDir.trim() !== (g?.work_dir || '')) writeSetting('defaultWorkDir', workDir.trim());
      onCreated(s);
    });
  };

  return (
    <Dialog
      title="New session"
      onClose={onClose}
      onSubmit={submit}
      footer={<SaveFooter error={error} busy={busy} submit={busy ? 'Starting...' : isBrowser ? 'Open' : 'Start session'} onCancel={onClose} />}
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
        <Field label="Address" hint="Anything http or https. A bare host is taken as https.">
          <input name="url" value={url} onChange={(e) => setURL(e.target.value)} data-autofocus />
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
  const { busy, error, save } = useSave();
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
    await save(async () => onSaved(await api.updateSession(session.id, fields)));
  };
  return (
    <Dialog
      title="Edit session"
      onClose={onClose}
      onSubmit={submit}
      footer={<SaveFooter error={error} busy={busy} submit="Save" onCancel={onClose} />}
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
  const { busy, error, setError, save } = useSave();
  const [confirmDelete, setConfirmDelete] = useState(false);

  const submit = async () => {
    if (busy) return;
    if (name.trim() === '') {
      setError('A group needs a name.');
      return;
    }
    const fields = { name: name.trim(), color, work_dir: workDir.trim(), env_vars: env };
    await save(async () => {
      if (group) await api.updateGroup(group.id, fields);
      else await api.createGroup(fields);
      onSaved();
    });
  };

  if (confirmDelete && group) {
    return (
      <ConfirmDialog
        title="Delete this group?"
        message={groupDeleteMessage(group)}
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
      footer={<SaveFooter error={error} busy={busy} submit={group ? 'Save' : 'Create group'} onCancel={onClose} />}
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
      {group && (
        <div className="delete-row">
          <button type="button" className="danger" onClick={() => setConfirmDelete(true)}>
            Delete
          </button>
          <span className="field-hint">Sessions in this group are kept and moved out of it.</span>
        </div>
      )}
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

export function groupDeleteMessage(g: Group): string {
  return `"${g.name}" is deleted. Its sessions keep running under No group.`;
}

const customMax = 4;

/** The arrangement a layout dialog starts from: a fixed one, or a custom grid of at most 4 x 4. */
function initialArrangement(layout?: Layout): { choice: string; cols: number; rows: number } {
  const t = layout ? templateFor(layout.template) : undefined;
  if (t && fixedTemplates.some((f) => f.id === t.id)) return { choice: t.id, cols: 3, rows: 2 };
  if (t && t.cols <= customMax && t.rows <= customMax) return { choice: 'custom', cols: t.cols, rows: t.rows };
  return { choice: layout ? 'custom' : fixedTemplates[0].id, cols: 3, rows: 2 };
}

export function LayoutDialog({ layout, onClose, onSaved }: { layout?: Layout; onClose: () => void; onSaved: (l: Layout) => void }) {
  const start = initialArrangement(layout);
  const [choice, setChoice] = useState(start.choice);
  const [cols, setCols] = useState(start.cols);
  const [rows, setRows] = useState(start.rows);
  const labelOf = (c: string, x = cols, y = rows) => (c === 'custom' ? `${x} x ${y}` : (fixedTemplates.find((t) => t.id === c)?.label ?? ''));
  const [name, setName] = useState(layout?.name ?? labelOf(start.choice));
  const [nameEdited, setNameEdited] = useState(layout !== undefined);
  const { busy, error, save } = useSave();

  const choose = (c: string, x = cols, y = rows) => {
    setChoice(c);
    setCols(x);
    setRows(y);
    if (!nameEdited) setName(labelOf(c, x, y));
  };

  const submit = async () => {
    if (busy) return;
    const template = choice === 'custom' ? gridTemplateId(cols, rows) : choice;
    const t = templateFor(template)!;
    const fields = { name: name.trim() || t.label, template, cols: t.cols, rows: t.rows };
    await save(async () => onSaved(layout ? await api.updateLayout(layout.id, fields) : await api.createLayout(fields)));
  };

  const sizeInput = (label: string, value: number, set: (n: number) => void) => (
    <Field label={label}>
      <input
        type="number"
        name={label.toLowerCase()}
        min={1}
        max={customMax}
        value={value}
        onChange={(e) => {
          const n = Math.min(customMax, Math.max(1, Math.round(Number(e.target.value) || 1)));
          set(n);
        }}
      />
    </Field>
  );

  return (
    <Dialog
      title={layout ? 'Edit layout' : 'New layout'}
      onClose={onClose}
      onSubmit={submit}
      footer={<SaveFooter error={error} busy={busy} submit={layout ? 'Save' : 'Create layout'} onCancel={onClose} />}
    >
      <div className="field">
        <span className="field-label">Arrangement</span>
        <div className="arrangements" role="radiogroup" aria-label="Arrangement">
          {[...fixedTemplates.map((t) => ({ id: t.id, label: t.label })), { id: 'custom', label: 'Custom' }].map((a) => (
            <button
              key={a.id}
              type="button"
              role="radio"
              aria-checked={choice === a.id}
              className={`arrangement${choice === a.id ? ' selected' : ''}`}
              data-autofocus={choice === a.id ? '' : undefined}
              onClick={() => choose(a.id)}
            >
              <ArrangementPicture id={a.id === 'custom' ? gridTemplateId(cols, rows) : a.id} />
              <span>{a.label}</span>
            </button>
          ))}
        </div>
      </div>
      {choice === 'custom' && (
        <div className="field-row">
          {sizeInput('Columns', cols, (n) => choose('custom', n, rows))}
          {sizeInput('Rows', rows, (n) => choose('custom', cols, n))}
        </div>
      )}
      <Field label="Name">
        <input
          name="name"
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setNameEdited(true);
          }}
        />
      </Field>
    </Dialog>
  );
}

/** A small picture of an arrangement's panes. */
function ArrangementPicture({ id }: { id: string }) {
  const t = templateFor(id);
  if (!t) return null;
  return (
    <span className="arrangement-picture" style={{ gridTemplateColumns: `repeat(${t.cols}, 1fr)`, gridTemplateRows: `repeat(${t.rows}, 1fr)` }} aria-hidden="true">
      {t.slots.map((s) => (
        <span key={s.key} style={{ gridColumn: `${s.col} / ${s.colEnd + 1}`, gridRow: `${s.row}` }} />
      ))}
    </span>
  );
}

export function SnippetDialog({
  snippet,
  initialInstructions = '',
  onClose,
  onSaved,
  onDelete,
}: {
  snippet?: Snippet;
  initialInstructions?: string;
  onClose: () => void;
  onSaved: () => void;
  onDelete?: (s: Snippet) => void;
}) {
  const [title, setTitle] = useState(snippet?.title ?? '');
  const [description, setDescription] = useState(snippet?.description ?? '');
  const [instructions, setInstructions] = useState(snippet?.instructions ?? initialInstructions);
  const { busy, error, setError, save } = useSave();
  const submit = async () => {
    if (busy) return;
    if (title.trim() === '') {
      setError('A snippet needs a title.');
      return;
    }
    const fields = { title: title.trim(), description, instructions };
    await save(async () => {
      if (snippet) await api.updateSnippet(snippet.id, fields);
      else await api.createSnippet(fields);
      onSaved();
    });
  };
  return (
    <Dialog
      title={snippet ? 'Edit snippet' : 'New snippet'}
      onClose={onClose}
      onSubmit={submit}
      footer={
        <SaveFooter error={error} busy={busy} submit={snippet ? 'Save' : 'Create snippet'} onCancel={onClose}>
          {snippet && onDelete && (
            <button type="button" className="danger" onClick={() => onDelete(snippet)}>
              Delete
            </button>
          )}
        </SaveFooter>
      }
    >
      <Field label="Title">
        <input name="title" value={title} onChange={(e) => setTitle(e.target.value)} required />
      </Field>
      <Field label="Description">
        <input name="description" value={description} onChange={(e) => setDescription(e.target.value)} />
      </Field>
      <Field label="Instructions">
        <textarea name="instructions" value={instructions} onChange={(e) => setInstructions(e.target.value)} rows={8} className="mono" />
      </Field>
    </Dialog>
  );
}
