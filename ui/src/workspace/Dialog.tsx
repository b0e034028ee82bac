import { useEffect, useRef, type ReactNode } from 'react';

interface Props {
  title: string;
  onClose: () => void;
  onSubmit?: () => void;
  children: ReactNode;
  footer: ReactNode;
}

/** What covers the page behind a dialog: Escape, or a press beside the dialog, closes it. */
export function ModalBackdrop({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <div
      className="dialog-backdrop"
      data-covering
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onClose();
        }
      }}
    >
      {children}
    </div>
  );
}

// Enter submits except in a multi-line field or on a button; Cmd/Ctrl+Enter submits anywhere.
// The first field (or one marked data-autofocus) takes the focus.
export function Dialog({ title, onClose, onSubmit, children, footer }: Props) {
  const ref = useRef<HTMLFormElement>(null);
  useEffect(() => {
    const el = ref.current;
    const target = el?.querySelector<HTMLElement>('[data-autofocus]') ?? el?.querySelector<HTMLElement>('input, textarea, select');
    target?.focus();
  }, []);
  return (
    <ModalBackdrop onClose={onClose}>
      <form
        ref={ref}
        className="dialog"
        role="dialog"
        aria-label={title}
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit?.();
        }}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          const t = e.target as HTMLElement;
          if (e.metaKey || e.ctrlKey) {
            e.preventDefault();
            onSubmit?.();
          } else if (t.tagName === 'TEXTAREA' || t.tagName === 'BUTTON') {
            return;
          } else {
            e.preventDefault();
            onSubmit?.();
          }
        }}
      >
        <h2>{title}</h2>
        <div className="dialog-body">{children}</div>
        <div className="dialog-footer">{footer}</div>
      </form>
    </ModalBackdrop>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}
