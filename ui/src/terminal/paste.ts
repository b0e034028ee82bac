// Pasting into a session from outside its view (snippets, the sidebar): the text goes through the
// mounted view's terminal, whose paste turns line feeds into carriage returns and adds the
// bracketed-paste markers when the running program asked for them.

export interface PasteTarget {
  paste(text: string): void;
}

const targets = new Map<string, PasteTarget[]>();

/** Makes a mounted view the paste target of its session; the result takes it away again. */
export function registerPasteTarget(sessionId: string, target: PasteTarget): () => void {
  const list = targets.get(sessionId) ?? [];
  list.push(target);
  targets.set(sessionId, list);
  return () => {
    const now = (targets.get(sessionId) ?? []).filter((t) => t !== target);
    if (now.length) targets.set(sessionId, now);
    else targets.delete(sessionId);
  };
}

/** Pastes into the session's mounted view; false when no view of that session is mounted. */
export function pasteToSession(sessionId: string, text: string): boolean {
  const list = targets.get(sessionId);
  if (!list?.length) return false;
  list[list.length - 1].paste(text);
  return true;
}
