// Entry of the page: texts and language first, then the frame rendered into the root element.
import './startmark';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { mark } from './browser';
import { start_i18n } from './i18n';
import './styles.css';

// Every module of the entry script has run by now; the benchmark splits the start-up here.
mark('korimbel-modules-run');
start_i18n();
mark('korimbel-texts-ready');

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
