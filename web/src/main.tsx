// Entry of the page: texts and language first, then the frame rendered into the root element.
import './startmark';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { start_i18n } from './i18n';
import './styles.css';

start_i18n();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
