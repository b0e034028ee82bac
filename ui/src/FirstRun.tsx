import { useState } from 'react';
import { bridge, platform } from './lib/bridge';

interface Card {
  title: string;
  body: string[];
}

export function firstRunCards(plat: string): Card[] {
  const cards: Card[] = [
    {
      title: 'Welcome to Tolvane',
      body: [
        'Your sessions keep running in the background, whether you are looking at them or not.',
        'Closing the window leaves them running; open Tolvane again and they are where you left them.',
      ],
    },
  ];
  if (plat === 'darwin') {
    cards.push({
      title: 'About the permission prompts',
      body: [
        'When a program you start in a terminal opens your files, macOS asks whether Tolvane may do so: the system attributes file access by programs started in a terminal to the application that runs the terminal.',
        'Allow it for the folders you work in, and your tools behave as they would in any other terminal.',
      ],
    });
  }
  return cards;
}

// Shown instead of the workspace the first time the desktop application runs.
export function FirstRun({ onDone }: { onDone: () => void }) {
  const cards = firstRunCards(platform());
  const [at, setAt] = useState(0);
  const card = cards[at];
  const last = at === cards.length - 1;
  return (
    <div className="first-run">
      <div className="first-run-card" role="dialog" aria-label={card.title}>
        <h1>{card.title}</h1>
        {card.body.map((p, i) => (
          <p key={i}>{p}</p>
        ))}
        <div className="button-row">
          {at > 0 && (
            <button type="button" onClick={() => setAt(at - 1)}>
              Back
            </button>
          )}
          <button
            type="button"
            className="primary"
            autoFocus
            onClick={() => {
              if (!last) return setAt(at + 1);
              bridge()?.completeFirstRun?.();
              onDone();
            }}
          >
            {last ? 'Get started' : 'Next'}
          </button>
        </div>
      </div>
    </div>
  );
}
