// The page the desktop shell lays over a native browser view; its find bar and downloads panel
// come later, the transparent shell is what the shell needs to place it.
export function Overlay({ sessionId }: { sessionId: string }) {
  return <div className="overlay" data-session={sessionId} />;
}
