import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App, overlaySessionId } from './App';
import { readSetting } from './lib/settings';
import { applyTheme, themeById } from './lib/theme';
import './index.css';

const container = document.getElementById('root');
if (!container) throw new Error('missing #root element');
const overlayFor = overlaySessionId(location.hash);
if (overlayFor !== undefined) document.documentElement.classList.add('is-overlay');
applyTheme(themeById(readSetting('theme')), false);
createRoot(container).render(
  <StrictMode>
    <App overlayFor={overlayFor} />
  </StrictMode>,
);
